#pragma once

#include "vexo/unique_fd.h"

namespace pexa::hostd {
using vexo::UniqueFd;
}  // namespace pexa::hostd
