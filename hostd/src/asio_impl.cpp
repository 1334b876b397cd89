// Asio's non-template code, compiled once for the whole daemon.
// GCC's -Wnull-dereference reports false positives inside Asio's scheduler
// once it is inlined; they are silenced for this file only (see CMakeLists).
#include <asio/impl/src.hpp>
