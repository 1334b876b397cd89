#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace vexo::hostd {

// One thread's deadlines: a binary min-heap of the items due soonest first,
// each item knowing its place (`heap_index`) so that it can leave early.
// T has `due` (a time point) and `heap_index` (kNotQueued when out).
template <typename T>
class DeadlineHeap {
public:
    static constexpr std::size_t kNotQueued = static_cast<std::size_t>(-1);
    using Clock = std::chrono::steady_clock;

    void Reserve(std::size_t count) { items_.reserve(count); }
    bool Empty() const noexcept { return items_.empty(); }
    T *Earliest() const noexcept { return items_.empty() ? nullptr : items_.front(); }

    void Push(T &item)
    {
        item.heap_index = items_.size();
        items_.push_back(&item);
        Up(item.heap_index);
    }

    void Remove(T &item) noexcept
    {
        const std::size_t at = item.heap_index;
        if (at == kNotQueued) {
            return;
        }
        item.heap_index = kNotQueued;
        T *last = items_.back();
        items_.pop_back();
        if (last == &item) {
            return;
        }
        items_[at] = last;
        last->heap_index = at;
        Down(at);
        Up(last->heap_index);
    }

    template <typename F>
    void ForEach(F &&visit) const
    {
        for (T *item : items_) {
            visit(*item);
        }
    }

    // Milliseconds until the earliest is due, rounded up; -1 for none.
    int TimeoutMs(Clock::time_point now) const noexcept
    {
        if (items_.empty()) {
            return -1;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(items_.front()->due - now).count();
        return left <= 0 ? 0 : left > (1 << 30) ? (1 << 30) : static_cast<int>(left);
    }

private:
    void Swap(std::size_t a, std::size_t b) noexcept
    {
        std::swap(items_[a], items_[b]);
        items_[a]->heap_index = a;
        items_[b]->heap_index = b;
    }

    void Up(std::size_t at) noexcept
    {
        while (at > 0 && items_[at]->due < items_[(at - 1) / 2]->due) {
            Swap(at, (at - 1) / 2);
            at = (at - 1) / 2;
        }
    }

    void Down(std::size_t at) noexcept
    {
        for (;;) {
            std::size_t least = at;
            for (const std::size_t child : {2 * at + 1, 2 * at + 2}) {
                if (child < items_.size() && items_[child]->due < items_[least]->due) {
                    least = child;
                }
            }
            if (least == at) {
                return;
            }
            Swap(at, least);
            at = least;
        }
    }

    std::vector<T *> items_;
};

}  // namespace vexo::hostd
