/*
 * Splits text into pieces and stores them in a growable list. The tokenizer finds each piece and
 * hands it to Append, which makes room in the item array and the text store before copying. Both
 * start inside the list's own allocation and move to separate blocks when they outgrow it; two
 * flags record this, so that growing and freeing release only separate blocks. Growing the text
 * moves the items, so pointers fetched earlier do not survive an append that grows it.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "vexocore/vexocore.h"

namespace {

constexpr std::size_t kDefaultTextSize = 256;
// Room for one item for every this many bytes of text store.
constexpr std::size_t kBytesPerItem = 8;
constexpr int32_t kMinItems = 16;

// Records a failure under the source's base name, as the library does.
#define CORE_FAIL(code) KESTLErrSetEx((code), __FILE_NAME__, __LINE__)

// A new list is one allocation: the record, its item array and its text
// store. Arrays that outgrow it are allocated on their own.
char **InlineItems(KESTLSzList *list)
{
    // The array starts right after the record, whose size is a multiple of its alignment, so the
    // pointers are aligned.
    return reinterpret_cast<char **>(list + 1);
}

bool GrowItems(KESTLSzList *list);
bool GrowText(KESTLSzList *list, std::size_t needed);

// The text follows the last item slot, so items must be the capacity the block was sized for.
char *InlineText(KESTLSzList *list, int32_t items)
{
    return reinterpret_cast<char *>(InlineItems(list) + items);
}

// Room for both the pointer and the text is secured before anything is written, so a failed append
// leaves the count and the earlier items as they were.
bool Append(KESTLSzList *list, const char *text, std::size_t length)
{
    if (list->nCount == list->nCapacity && !GrowItems(list)) {
        return false;
    }
    // The extra byte is for the NUL. cbUsed never exceeds cbText, so the subtraction cannot wrap.
    if (list->cbText - list->cbUsed < length + 1 && !GrowText(list, length + 1)) {
        return false;
    }
    char *item = list->pText + list->cbUsed;
    std::memcpy(item, text, length);
    item[length] = '\0';
    list->cbUsed += length + 1;
    list->ppszItems[list->nCount++] = item;
    return true;
}

bool GrowItems(KESTLSzList *list)
{
    // Doubling a larger capacity would overflow int32_t.
    if (list->nCapacity > std::numeric_limits<int32_t>::max() / 2) {
        return false;
    }
    const int32_t capacity = list->nCapacity * 2;
    auto *items = static_cast<char **>(std::malloc(sizeof(char *) * static_cast<std::size_t>(capacity)));
    if (items == nullptr) {
        return false;
    }
    std::memcpy(items, list->ppszItems, sizeof(char *) * static_cast<std::size_t>(list->nCount));
    // The first array is part of the list's block and must not be freed by itself.
    if (list->bItemsApart != 0) {
        std::free(list->ppszItems);
    }
    list->ppszItems = items;
    list->nCapacity = capacity;
    list->bItemsApart = 1;
    return true;
}

bool GrowText(KESTLSzList *list, std::size_t needed)
{
    std::size_t size = list->cbText;
    // Doubles until the free part is large enough: a full 2-byte store that needs 2 more becomes
    // 4. The size starts at 1 or more, so doubling makes progress.
    while (size - list->cbUsed < needed) {
        if (size > std::numeric_limits<std::size_t>::max() / 2) {
            return false;
        }
        size *= 2;
    }
    auto *text = static_cast<char *>(std::malloc(size));
    if (text == nullptr) {
        return false;
    }
    std::memcpy(text, list->pText, list->cbUsed);
    // Each item keeps its offset in the new store. This must happen while pText still holds the
    // old base and before that block is freed.
    for (int32_t i = 0; i < list->nCount; ++i) {
        list->ppszItems[i] = text + (list->ppszItems[i] - list->pText);
    }
    if (list->bTextApart != 0) {
        std::free(list->pText);
    }
    list->pText = text;
    list->cbText = size;
    list->bTextApart = 1;
    return true;
}

}  // namespace

extern "C" KESTLSzList *KESTLSzListAlloc(int32_t cb_size)
{
    const std::size_t text_size = cb_size > 0 ? static_cast<std::size_t>(cb_size) : kDefaultTextSize;
    // One slot per 8 bytes of text, kept between 16 and 1048576: a size of 2 gives 16 slots, the
    // default 256 gives 32 and 1024 gives 128.
    const auto items = static_cast<int32_t>(
        std::max<std::size_t>(kMinItems, std::min<std::size_t>(text_size / kBytesPerItem, 1 << 20)));
    const std::size_t bytes =
        sizeof(KESTLSzList) + sizeof(char *) * static_cast<std::size_t>(items) + text_size;
    auto *list = static_cast<KESTLSzList *>(std::malloc(bytes));
    if (list == nullptr) {
        return nullptr;
    }
    list->ppszItems = InlineItems(list);
    list->nCount = 0;
    list->nCapacity = items;
    list->pText = InlineText(list, items);
    list->cbText = text_size;
    list->cbUsed = 0;
    list->bItemsApart = 0;
    list->bTextApart = 0;
    return list;
}

extern "C" const char *KESTLSzListGet(const KESTLSzList *p_list, int32_t n_index)
{
    if (p_list == nullptr || n_index < 0 || n_index >= p_list->nCount) {
        return nullptr;
    }
    return p_list->ppszItems[n_index];
}

extern "C" int KESTLSzListFree(KESTLSzList *p_list)
{
    if (p_list == nullptr) {
        return 0;
    }
    // The separate blocks go first, because their pointers and flags live in the record freed
    // last.
    if (p_list->bItemsApart != 0) {
        std::free(p_list->ppszItems);
    }
    if (p_list->bTextApart != 0) {
        std::free(p_list->pText);
    }
    std::free(p_list);
    return 0;
}

extern "C" int32_t KESTLStrTok(const char *sz_text, const char *sz_delims, KESTLSzList **pp_list)
{
    if (sz_text == nullptr || sz_delims == nullptr || sz_delims[0] == '\0' || pp_list == nullptr) {
        CORE_FAIL(KESTL_ERR_BAD_PARAMETER);
        return -1;
    }
    if (*pp_list == nullptr) {
        *pp_list = KESTLSzListAlloc(0);
        if (*pp_list == nullptr) {
            CORE_FAIL(KESTL_ERR_NO_MEMORY);
            return -1;
        }
    }
    int32_t appended = 0;
    const char *cursor = sz_text;
    for (;;) {
        // Skipping the whole run of delimiters leaves the cursor at the end or on a piece of at
        // least one character, so no item is empty and the loop advances. For " a  b" the pieces
        // are "a" and "b".
        cursor += std::strspn(cursor, sz_delims);
        if (*cursor == '\0') {
            break;
        }
        const std::size_t length = std::strcspn(cursor, sz_delims);
        if ((*pp_list)->nCount == std::numeric_limits<int32_t>::max() || !Append(*pp_list, cursor, length)) {
            CORE_FAIL(KESTL_ERR_NO_MEMORY);
            return -1;
        }
        ++appended;
        cursor += length;
    }
    // Counts this call's items only, not those the list held before.
    return appended;
}
