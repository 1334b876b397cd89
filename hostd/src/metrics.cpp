/*
 * Counts answered requests per guest, by method, result code and latency, and renders the totals
 * as status JSON or Prometheus text. A configuration holds a numbered place for each guest it
 * names; Record adds to counters that belong to the calling thread, so the usual path takes no
 * lock. Collect later sums a place's counters over all threads, either for Read or for Retire,
 * which runs when the last holder of a place lets go. One mutex guards the places, the list of
 * thread blocks and the reload figures, while the counters and the pointers leading to them are
 * atomics. Both renderers work on the plain MetricsReport that Read returns and touch no live
 * counter.
 */
#include "metrics.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>

#include "config.h"
#include "vexo/json_document.h"

namespace vexo::hostd {
namespace {

// Shared by all methods not listed in kFacts, so a client that makes up method names cannot add
// rows or label values.
constexpr std::string_view kOtherMethod = "other";

// One writer per counter: a plain load and store is enough, and cheaper
// than a locked read-modify-write.
void Bump(std::atomic<std::uint64_t> &counter, std::uint64_t by = 1) noexcept
{
    // Correct only while one thread writes the counter: two writers could load the same value and
    // lose a count. A reader on another thread sees the old or the new value, never a torn one.
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

std::uint64_t NextMetricsId() noexcept
{
    // Starts at 1 because LocalBlock's cache uses owner 0 for "nothing cached yet".
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// Nanoseconds as exact decimal seconds: 1000 is "0.000001", 5e9 is "5".
std::string SecondsText(std::uint64_t ns)
{
    char text[48];
    const std::uint64_t whole = ns / 1'000'000'000ULL;
    const std::uint64_t fraction = ns % 1'000'000'000ULL;
    if (fraction == 0) {
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(whole));
        return text;
    }
    std::snprintf(text, sizeof text, "%llu.%09llu", static_cast<unsigned long long>(whole),
                  static_cast<unsigned long long>(fraction));
    std::string result(text);
    // The fraction is not zero here, so trimming stops at one of its digits and never reaches the
    // point: 1500000000 ns gives "1.500000000", then "1.5".
    result.erase(result.find_last_not_of('0') + 1);
    return result;
}

json_object *Seconds(std::uint64_t ns)
{
    const std::string text = SecondsText(ns);
    // The text is what gets serialised in place of the double, so 1000 ns appears as 0.000001 and
    // not with the rounding or exponent of a printed double.
    return json_object_new_double_s(static_cast<double>(ns) / 1e9, text.c_str());
}

json_object *Unsigned(std::uint64_t value)
{
    return json_object_new_uint64(value);
}

std::string UtcText(std::chrono::system_clock::time_point at)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    // Stays empty when the time cannot be broken down, so the result is then an empty string.
    char text[32] = "";
    if (::gmtime_r(&seconds, &utc) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    }
    return text;
}

// A label value in Prometheus' text format: backslash, quote and line feed
// escaped.
std::string LabelValue(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace

// The inverse of MethodIndex; an index at or past kFactCount gives the shared name for unlisted
// methods.
std::string_view MethodName(std::size_t index) noexcept
{
    return index < kFactCount ? kFacts[index].method : kOtherMethod;
}

std::size_t MethodIndex(std::string_view method) noexcept
{
    for (std::size_t i = 0; i < kFactCount; ++i) {
        if (kFacts[i].method == method) {
            return i;
        }
    }
    // One past the listed methods. Record uses the result as a row without a check, so
    // kMethodCount has to be larger than kFactCount.
    return kFactCount;
}

// Column 0 stands for success and column i + 1 for kErrors[i], the numbering CodeIndex produces;
// the error at kErrors[2], for example, is counted in column 3 and labelled with its numeric code.
std::string CodeLabel(std::size_t index)
{
    if (index == 0 || index >= kCodeCount) {
        return "ok";
    }
    return std::to_string(static_cast<int>(kErrors[index - 1].code));
}

std::size_t CodeIndex(std::optional<ErrorCode> error) noexcept
{
    if (!error) {
        return 0;
    }
    for (std::size_t i = 0; i < kErrors.size(); ++i) {
        if (kErrors[i].code == *error) {
            return i + 1;
        }
    }
    return 0;
}

std::size_t BucketIndex(std::chrono::nanoseconds latency) noexcept
{
    // A negative latency counts as zero; converted to unsigned as it is, it would land in the
    // slowest bucket.
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(latency.count(), 0));
    std::size_t index = 0;
    // Bounds are inclusive, as the "le" label in the Prometheus output requires: a latency equal
    // to a bound stays in that bound's bucket. The bounds must be in ascending order. A latency
    // above the last one gives kLatencyBoundsNs.size(), the open-ended bucket.
    while (index < kLatencyBoundsNs.size() && ns > kLatencyBoundsNs[index]) {
        ++index;
    }
    return index;
}

double Quantile(const std::vector<std::uint64_t> &buckets, double q)
{
    std::uint64_t total = 0;
    for (const std::uint64_t count : buckets) {
        total += count;
    }
    // Without requests there is no rank to look for, and 0 is returned.
    if (total == 0) {
        return 0;
    }
    const double rank = q * static_cast<double>(total);
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < buckets.size() && i < kLatencyBuckets; ++i) {
        // An empty bucket is skipped even when the rank is reached already, as with q = 0, because
        // its count is the divisor below.
        if (buckets[i] == 0 || static_cast<double>(below + buckets[i]) < rank) {
            below += buckets[i];
            continue;
        }
        if (i == kLatencyBoundsNs.size()) {
            break;  // slower than the last bound: all that can be said
        }
        const double lower = i == 0 ? 0 : static_cast<double>(kLatencyBoundsNs[i - 1]);
        const double upper = static_cast<double>(kLatencyBoundsNs[i]);
        const double within = (rank - static_cast<double>(below)) / static_cast<double>(buckets[i]);
        return (lower + (upper - lower) * within) / 1e9;
    }
    return static_cast<double>(kLatencyBoundsNs.back()) / 1e9;
}

std::uint64_t MetricsReport::GuestCounts::Count() const noexcept
{
    // Record adds each request to exactly one bucket, so the sum of the buckets is the number of
    // requests and needs no counter of its own.
    std::uint64_t count = 0;
    for (const std::uint64_t bucket : buckets) {
        count += bucket;
    }
    return count;
}

// One guest's counters on one thread, on cache lines of their own.
struct alignas(64) Metrics::GuestCells {
    std::array<std::array<std::atomic<std::uint64_t>, kCodeCount>, kMethodCount> requests{};
    std::array<std::atomic<std::uint64_t>, kLatencyBuckets> buckets{};
    std::atomic<std::uint64_t> duration_sum_ns{0};
};

// A thread's guests by index; replaced by a larger one when a guest with a
// higher index comes, the old one kept for readers still looking at it.
struct Metrics::Table {
    explicit Table(std::size_t count)
        : size(count), slots(std::make_unique<std::atomic<GuestCells *>[]>(count))
    {
        // A null slot means that this thread has not counted anything for that guest yet; Collect
        // and Clear pass over it.
        for (std::size_t i = 0; i < size; ++i) {
            slots[i].store(nullptr, std::memory_order_relaxed);
        }
    }

    const std::size_t size;
    std::unique_ptr<std::atomic<GuestCells *>[]> slots;
};

// Written by one thread only; readers load `table` and the cells' counters.
struct alignas(64) Metrics::Block {
    // Set once under the mutex and compared by LocalBlock. The system may give an ended thread's
    // id to a new one, which then goes on counting in the same block.
    std::thread::id thread;
    std::atomic<Table *> table{nullptr};
    std::vector<std::unique_ptr<Table>> tables;
    // Owns the cells the slots point to. A larger table copies the pointers, so old and new tables
    // lead to the same counters and a reader with the old table misses none of the guests in it.
    std::vector<std::unique_ptr<GuestCells>> cells;
};

// Uptime is measured on the steady clock, so setting the system time does not change it.
Metrics::Metrics() : id_(NextMetricsId()), started_(std::chrono::steady_clock::now()) {}

// Defined here, where Block is a complete type, as destroying the owned blocks requires.
Metrics::~Metrics() = default;

Metrics &Metrics::Process()
{
    // Never destroyed: a thread may still count while the process exits.
    static Metrics *const kMetrics = new Metrics;
    return *kMetrics;
}

// Takes a place for each guest in the configuration's order, so places_[i] belongs to GuestAt(i).
// A name still held by an earlier configuration gets that same place, and its counts carry on
// across a reload.
MetricsPlaces::MetricsPlaces(const Config &config)
{
    places_.reserve(config.GuestCount());
    for (std::size_t i = 0; i < config.GuestCount(); ++i) {
        places_.push_back(Metrics::Process().Guest(config.GuestAt(i).name));
    }
}

// Runs when the last shared holder is gone. The weak pointer in the place has expired by then,
// which is how Guest and Read recognise a place on its way out.
MetricsGuest::~MetricsGuest()
{
    metrics_.Retire(index_);
}

// Returns the live place of that name if there is one, else sets up a free or new one. A place
// whose holder has expired but which Retire has not reached yet does not match, so for a while two
// places may carry the same name.
std::shared_ptr<const MetricsGuest> Metrics::Guest(std::string_view name)
{
    const std::lock_guard lock(mutex_);
    for (const Place &place : places_) {
        if (place.name == name) {
            if (auto held = place.holder.lock()) {
                return held;
            }
        }
    }
    // Counted anew: the figures it had when removed go, so that no name is
    // listed twice.
    std::erase_if(removed_, [name](const MetricsReport::GuestCounts &gone) { return gone.name == name; });
    // A freed place was zeroed by Clear, so its new guest starts from nothing. Reuse also keeps
    // the indexes small, and with them the tables each thread sizes by index.
    const bool reuse = !free_places_.empty();
    const auto index = reuse ? free_places_.back() : static_cast<std::uint32_t>(places_.size());
    auto guest = std::make_shared<const MetricsGuest>(*this, index);
    // The place refers to the guest weakly; a strong reference here would keep it alive for good
    // and Retire would never run.
    Place place{std::string(name), guest};
    if (reuse) {
        places_[index] = std::move(place);
        free_places_.pop_back();
    } else {
        places_.push_back(std::move(place));
    }
    return guest;
}

// Moves a guest's totals to the removed list and frees its place, all under one lock. The order
// matters: the counters are read before they are zeroed, and the index is offered for reuse last.
// It is called from a destructor, so running out of memory must not escape.
void Metrics::Retire(std::uint32_t guest) noexcept
{
    const std::lock_guard lock(mutex_);
    // A reference into the place, not a copy, so it has to be used before the name is cleared
    // below.
    const std::string &name = places_[guest].name;
    // Named again by a configuration loaded while this one was let go: that
    // place counts for it now.
    const bool named_again = std::any_of(places_.begin(), places_.end(), [&](const Place &place) {
        return &place != &places_[guest] && place.name == name && !place.holder.expired();
    });
    try {
        MetricsReport::GuestCounts counts;
        counts.name = name;
        counts.removed = true;
        Collect(guest, counts);
        if (!named_again) {
            removed_.push_back(std::move(counts));
        }
        // At most one entry is added per call, so dropping the oldest one is enough to keep the
        // limit.
        if (removed_.size() > kKeptRemovedGuests) {
            removed_.pop_front();
        }
    } catch (const std::bad_alloc &) {
        // Its figures go now rather than later; the place is freed all the same.
    }
    Clear(guest);
    places_[guest].name.clear();
    places_[guest].holder.reset();
    try {
        free_places_.push_back(guest);
    } catch (const std::bad_alloc &) {
        // The place stays unused.
    }
}

// Finds the calling thread's block, without the lock once it is cached. Blocks are owned through
// pointers, so a cached address stays valid while the list grows.
Metrics::Block &Metrics::LocalBlock()
{
    struct Cache {
        std::uint64_t owner = 0;
        Block *block = nullptr;
    };
    // One entry per thread, shared by all Metrics objects. It is matched by id and not by address,
    // since a later object could be placed where a destroyed one was and would then match a
    // dangling block.
    thread_local Cache cache;
    if (cache.owner == id_) {
        return *cache.block;
    }
    const std::lock_guard lock(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    Block *block = nullptr;
    // The thread may have a block already although the cache misses, for instance after it used
    // another Metrics object in between. A second block would break nothing in the sums but would
    // waste memory at each switch.
    for (const auto &candidate : blocks_) {
        if (candidate->thread == self) {
            block = candidate.get();
        }
    }
    if (block == nullptr) {
        blocks_.push_back(std::make_unique<Block>());
        block = blocks_.back().get();
        block->thread = self;
    }
    cache = Cache{id_, block};
    return *block;
}

// Returns the thread's counters for a guest, creating them at first use. It may run only on the
// thread that owns the block, which is why relaxed loads do here: that thread reads back its own
// stores. If an allocation throws, nothing half built has been published.
Metrics::GuestCells *Metrics::Cells(Block &block, std::uint32_t guest)
{
    Table *table = block.table.load(std::memory_order_relaxed);
    if (table != nullptr && guest < table->size) {
        if (GuestCells *cells = table->slots[guest].load(std::memory_order_relaxed)) {
            return cells;
        }
    }
    // This thread's first exchange for this guest.
    if (table == nullptr || guest >= table->size) {
        // Large enough for the index, at least twice the old size, and never below 4. The first
        // table for guest 0 has 4 slots; guest 5 then gives max(6, 8, 4) = 8, and guest 20 would
        // have given 21. Doubling keeps the tables that must be retained few.
        const std::size_t size =
            std::max<std::size_t>({guest + std::size_t{1}, table ? 2 * table->size : 0, 4});
        auto grown = std::make_unique<Table>(size);
        for (std::size_t i = 0; table != nullptr && i < table->size; ++i) {
            grown->slots[i].store(table->slots[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
        }
        // Owned before it is published, so the pointer readers see always has an owner.
        block.tables.push_back(std::move(grown));
        table = block.tables.back().get();
        // Release pairs with the acquire load in Collect and Clear: a reader that sees the new
        // table also sees the slots copied into it.
        block.table.store(table, std::memory_order_release);
    }
    block.cells.push_back(std::make_unique<GuestCells>());
    GuestCells *cells = block.cells.back().get();
    // Released for the same reason: whoever loads this pointer with acquire finds the counters
    // initialised to zero.
    table->slots[guest].store(cells, std::memory_order_release);
    return cells;
}

// Counts one answered request. The caller must keep the guest's MetricsGuest alive during the
// call; otherwise the place could be cleared or handed to another guest meanwhile.
void Metrics::Record(std::uint32_t guest, std::string_view method, std::optional<ErrorCode> error,
                     std::chrono::nanoseconds latency) noexcept
{
    GuestCells *cells = nullptr;
    try {
        cells = Cells(LocalBlock(), guest);
    } catch (const std::exception &) {
        return;  // out of memory at a thread's first exchange: not counted
    }
    // The three updates are separate, so a report read between them may hold a request in one
    // figure and not yet in the others.
    Bump(cells->requests[MethodIndex(method)][CodeIndex(error)]);
    Bump(cells->buckets[BucketIndex(latency)]);
    Bump(cells->duration_sum_ns, static_cast<std::uint64_t>(std::max<std::int64_t>(latency.count(), 0)));
}

// Kept under the mutex, so Read sees the count, the result and the time of the same reload
// together.
void Metrics::RecordReload(bool ok)
{
    const std::lock_guard lock(mutex_);
    ++(ok ? reloads_ok_ : reloads_failed_);
    last_reload_ok_ = ok;
    last_reload_at_ = std::chrono::system_clock::now();
}

// Adds to what `counts` holds, so it must start at zero. The caller holds the mutex, which keeps
// the list of blocks from growing during the loop; the threads go on counting meanwhile. Blocks of
// ended threads stay in the list, so their requests are still included.
void Metrics::Collect(std::uint32_t guest, MetricsReport::GuestCounts &counts) const
{
    for (const auto &block : blocks_) {
        const Table *table = block->table.load(std::memory_order_acquire);
        const GuestCells *cells = table != nullptr && guest < table->size
                                      ? table->slots[guest].load(std::memory_order_acquire)
                                      : nullptr;
        if (cells == nullptr) {
            continue;
        }
        for (std::size_t m = 0; m < kMethodCount; ++m) {
            for (std::size_t c = 0; c < kCodeCount; ++c) {
                counts.requests[m][c] += cells->requests[m][c].load(std::memory_order_relaxed);
            }
        }
        for (std::size_t b = 0; b < kLatencyBuckets; ++b) {
            counts.buckets[b] += cells->buckets[b].load(std::memory_order_relaxed);
        }
        counts.duration_sum_ns += cells->duration_sum_ns.load(std::memory_order_relaxed);
    }
}

void Metrics::Clear(std::uint32_t guest)
{
    // No thread counts for this place now: the last configuration that
    // handed it out, and so every exchange that used it, has ended.
    for (const auto &block : blocks_) {
        const Table *table = block->table.load(std::memory_order_acquire);
        GuestCells *cells = table != nullptr && guest < table->size
                                ? table->slots[guest].load(std::memory_order_acquire)
                                : nullptr;
        if (cells == nullptr) {
            continue;
        }
        // The cells are zeroed and not freed: the slots still point to them, and the place's next
        // guest counts in the same cells.
        for (auto &codes : cells->requests) {
            for (auto &count : codes) {
                count.store(0, std::memory_order_relaxed);
            }
        }
        for (auto &bucket : cells->buckets) {
            bucket.store(0, std::memory_order_relaxed);
        }
        cells->duration_sum_ns.store(0, std::memory_order_relaxed);
    }
}

// Builds a report of the live guests, followed by the removed ones. It leaves connections_open and
// connections_parked as they are in a new report.
MetricsReport Metrics::Read() const
{
    MetricsReport report;
    const std::lock_guard lock(mutex_);
    report.guests.reserve(places_.size() + removed_.size());
    for (std::uint32_t i = 0; i < places_.size(); ++i) {
        // An expired holder is being retired: its figures join the removed.
        if (places_[i].name.empty() || places_[i].holder.expired()) {
            continue;
        }
        report.guests.emplace_back();
        report.guests.back().name = places_[i].name;
        Collect(i, report.guests.back());
    }
    report.guests.insert(report.guests.end(), removed_.begin(), removed_.end());
    report.reloads_ok = reloads_ok_;
    report.reloads_failed = reloads_failed_;
    report.last_reload_ok = last_reload_ok_;
    report.last_reload_at = last_reload_at_;
    // The configuration loaded at start is number 1 and only successful reloads advance it: after
    // three that worked and two that failed it is 4.
    report.generation = 1 + reloads_ok_;
    report.uptime = std::chrono::steady_clock::now() - started_;
    return report;
}

namespace {

// Each part below is put into its parent before it is filled, so that the
// parent's owner frees it if anything fails half way.

json_object *AddObject(json_object *parent, const char *key)
{
    json_object *child = json_object_new_object();
    // The parent takes ownership, so the pointer returned is borrowed and must not be released by
    // the caller.
    json_object_object_add(parent, key, child);
    return child;
}

json_object *AddArray(json_object *parent, const char *key)
{
    json_object *child = json_object_new_array();
    json_object_object_add(parent, key, child);
    return child;
}

void AddReloads(json_object *object, const MetricsReport &report)
{
    json_object *reloads = AddObject(object, "reloads");
    json_object_object_add(reloads, "ok", Unsigned(report.reloads_ok));
    json_object_object_add(reloads, "failed", Unsigned(report.reloads_failed));
    // Stays null before the first reload, which is written as "last": null, so the key is present
    // in either case.
    json_object *last = nullptr;
    if (report.last_reload_ok && report.last_reload_at) {
        last = json_object_new_object();
        json_object_object_add(last, "result",
                               json_object_new_string(*report.last_reload_ok ? "ok" : "failed"));
        json_object_object_add(last, "at", json_object_new_string(UtcText(*report.last_reload_at).c_str()));
    }
    json_object_object_add(reloads, "last", last);
}

// The requests by method and code, each method only when it has any.
void AddRequestsByMethod(json_object *entry, const MetricsReport::GuestCounts &guest)
{
    json_object *methods = AddObject(entry, "by_method");
    for (std::size_t m = 0; m < kMethodCount; ++m) {
        json_object *codes = nullptr;
        for (std::size_t c = 0; c < kCodeCount; ++c) {
            if (guest.requests[m][c] == 0) {
                continue;
            }
            if (codes == nullptr) {
                // Created at the first count that is not zero, so a method without requests leaves
                // no empty object. The copy into a string is needed for the terminating null,
                // which a string_view does not promise.
                codes = AddObject(methods, std::string(MethodName(m)).c_str());
            }
            json_object_object_add(codes, CodeLabel(c).c_str(), Unsigned(guest.requests[m][c]));
        }
    }
}

void AddDuration(json_object *entry, const MetricsReport::GuestCounts &guest)
{
    json_object *duration = AddObject(entry, "duration_seconds");
    json_object_object_add(duration, "count", Unsigned(guest.Count()));
    json_object_object_add(duration, "sum", Seconds(guest.duration_sum_ns));
    json_object *buckets = AddArray(duration, "buckets");
    // Each entry is the count of its own bucket, not a running total as in the Prometheus text.
    // Entries line up with latency_bounds_seconds, and the one past the last bound holds the
    // slower requests.
    for (const std::uint64_t count : guest.buckets) {
        json_object_array_add(buckets, Unsigned(count));
    }
}

void AddGuest(json_object *guests, const MetricsReport::GuestCounts &guest)
{
    json_object *entry = json_object_new_object();
    json_object_array_add(guests, entry);
    // Passed with its length, so the name does not have to end in a null byte.
    json_object_object_add(
        entry, "name", json_object_new_string_len(guest.name.data(), static_cast<int>(guest.name.size())));
    // The key is written for removed guests only; its absence means the guest is live.
    if (guest.removed) {
        json_object_object_add(entry, "removed", json_object_new_boolean(1));
    }
    json_object_object_add(entry, "requests", Unsigned(guest.Count()));
    AddRequestsByMethod(entry, guest);
    AddDuration(entry, guest);
}

}  // namespace

// Gives {"success":true,"data":{...}} on one line. `root` and `data` own their trees until the
// end, so an exception on the way frees both.
std::string RenderStatusJson(const MetricsReport &report)
{
    JsonDocument root(json_object_new_object());
    JsonDocument data(json_object_new_object());
    if (!root || !data) {
        throw std::bad_alloc();
    }
    json_object *const object = data.get();
    json_object_object_add(object, "version", json_object_new_string(PEXA_HOSTD_VERSION));
    json_object_object_add(
        object, "uptime_seconds",
        Seconds(static_cast<std::uint64_t>(std::max<std::int64_t>(report.uptime.count(), 0))));
    json_object_object_add(object, "generation", Unsigned(report.generation));

    json_object *connections = AddObject(object, "connections");
    json_object_object_add(connections, "open", Unsigned(report.connections_open));
    json_object_object_add(connections, "parked", Unsigned(report.connections_parked));
    AddReloads(object, report);

    json_object *bounds = AddArray(object, "latency_bounds_seconds");
    for (const std::uint64_t bound : kLatencyBoundsNs) {
        json_object_array_add(bounds, Seconds(bound));
    }
    json_object *guests = AddArray(object, "guests");
    for (const MetricsReport::GuestCounts &guest : report.guests) {
        AddGuest(guests, guest);
    }
    json_object_object_add(root.get(), "success", json_object_new_boolean(1));
    // From here on `root` owns the data; without the release both owners would free it.
    json_object_object_add(root.get(), "data", data.release());
    // The text belongs to `root`, so it is copied into the returned string before `root` is
    // destroyed.
    return json_object_to_json_string_ext(root.get(),
                                          JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

namespace {

// Text in the Prometheus exposition format, one metric family at a time.
class PrometheusText {
public:
    // Has to come once, before the lines of its family, since the format expects a family's
    // samples to stand together under its header.
    void Header(std::string_view name, std::string_view type, std::string_view help)
    {
        text_ += "# HELP ";
        text_ += name;
        text_ += ' ';
        text_ += help;
        text_ += "\n# TYPE ";
        text_ += name;
        text_ += ' ';
        text_ += type;
        text_ += '\n';
    }
    // Labels come without braces and with their values already escaped: name "x", labels guest="a"
    // and value 3 give x{guest="a"} 3. With no labels the braces are left out.
    void Line(std::string_view name, std::string_view labels, const std::string &value)
    {
        text_ += name;
        if (!labels.empty()) {
            text_ += '{';
            text_ += labels;
            text_ += '}';
        }
        text_ += ' ';
        text_ += value;
        text_ += '\n';
    }
    // Moves the text out, so the object is finished with after this call.
    std::string Take() { return std::move(text_); }

private:
    std::string text_;
};

// Without braces, so that callers can append further labels after a comma.
std::string GuestLabel(const MetricsReport::GuestCounts &guest)
{
    return "guest=\"" + LabelValue(guest.name) + "\"";
}

// Writes one line for each combination that has occurred; a series is absent until its first
// request. Removed guests are listed like live ones.
void AddRequestCounts(PrometheusText &text, const MetricsReport &report)
{
    text.Header("pexa_hostd_requests_total", "counter",
                "Requests answered, by guest, method and result code.");
    for (const MetricsReport::GuestCounts &guest : report.guests) {
        const std::string guest_label = GuestLabel(guest);
        for (std::size_t m = 0; m < kMethodCount; ++m) {
            for (std::size_t c = 0; c < kCodeCount; ++c) {
                if (guest.requests[m][c] != 0) {
                    text.Line("pexa_hostd_requests_total",
                              guest_label + ",method=\"" + std::string(MethodName(m)) + "\",code=\"" +
                                  CodeLabel(c) + "\"",
                              std::to_string(guest.requests[m][c]));
                }
            }
        }
    }
}

void AddDurationHistograms(PrometheusText &text, const MetricsReport &report)
{
    text.Header("pexa_hostd_request_duration_seconds", "histogram",
                "Time from accepting a connection to sending its reply.");
    for (const MetricsReport::GuestCounts &guest : report.guests) {
        const std::string guest_label = GuestLabel(guest);
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b < kLatencyBuckets; ++b) {
            // The format wants running totals: buckets of 3, 0 and 2 are written as 3, 3 and 5.
            // After the loop this is the total of all buckets, so "_count" below equals the "+Inf"
            // line, as a histogram requires.
            cumulative += guest.buckets[b];
            const std::string le = b < kLatencyBoundsNs.size() ? SecondsText(kLatencyBoundsNs[b]) : "+Inf";
            text.Line("pexa_hostd_request_duration_seconds_bucket", guest_label + ",le=\"" + le + "\"",
                      std::to_string(cumulative));
        }
        text.Line("pexa_hostd_request_duration_seconds_sum", guest_label, SecondsText(guest.duration_sum_ns));
        text.Line("pexa_hostd_request_duration_seconds_count", guest_label, std::to_string(cumulative));
    }
}

void AddDaemonGauges(PrometheusText &text, const MetricsReport &report)
{
    text.Header("pexa_hostd_connections_open", "gauge",
                "Connections holding a slot: waiting for their request or for their reply to be taken.");
    text.Line("pexa_hostd_connections_open", "", std::to_string(report.connections_open));
    text.Header("pexa_hostd_connections_parked", "gauge",
                "Connections parked until a change or their timeout.");
    text.Line("pexa_hostd_connections_parked", "", std::to_string(report.connections_parked));
    text.Header("pexa_hostd_reloads_total", "counter", "Configuration reloads, by result.");
    text.Line("pexa_hostd_reloads_total", "result=\"ok\"", std::to_string(report.reloads_ok));
    text.Line("pexa_hostd_reloads_total", "result=\"failed\"", std::to_string(report.reloads_failed));
    text.Header("pexa_hostd_last_reload_timestamp_seconds", "gauge",
                "When the last reload ended, in seconds since the epoch; 0 before the first.");
    // Whole seconds of the system clock, the fraction being cut off.
    const auto last =
        report.last_reload_at
            ? std::chrono::duration_cast<std::chrono::seconds>(report.last_reload_at->time_since_epoch())
                  .count()
            : 0;
    text.Line("pexa_hostd_last_reload_timestamp_seconds", "", std::to_string(last));
    text.Header("pexa_hostd_config_generation", "gauge", "Number of the configuration in force; 1 at start.");
    text.Line("pexa_hostd_config_generation", "", std::to_string(report.generation));
}

}  // namespace

std::string RenderPrometheus(const MetricsReport &report)
{
    PrometheusText text;
    AddRequestCounts(text, report);
    AddDurationHistograms(text, report);
    AddDaemonGauges(text, report);
    return text.Take();
}

}  // namespace vexo::hostd
