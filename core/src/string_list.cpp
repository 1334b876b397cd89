#include "vexocore/vexocore.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr int32_t kDefaultCapacity = 16;

const char *BaseName(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

#define CORE_FAIL(code) KESTLErrSetEx((code), BaseName(__FILE__), __LINE__)

bool Grow(KESTLSzList *list)
{
    if (list->nCapacity > std::numeric_limits<int32_t>::max() / 2) {
        return false;
    }
    int32_t capacity = list->nCapacity > 0 ? list->nCapacity * 2 : kDefaultCapacity;
    void *items = std::realloc(list->ppszItems, sizeof(char *) * static_cast<std::size_t>(capacity));
    if (items == nullptr) {
        return false;
    }
    list->ppszItems = static_cast<char **>(items);
    list->nCapacity = capacity;
    return true;
}

bool Append(KESTLSzList *list, const char *text, std::size_t len)
{
    if (list->nCount == list->nCapacity && !Grow(list)) {
        return false;
    }
    char *item = static_cast<char *>(std::malloc(len + 1));
    if (item == nullptr) {
        return false;
    }
    std::memcpy(item, text, len);
    item[len] = '\0';
    list->ppszItems[list->nCount++] = item;
    return true;
}

}  // namespace

extern "C" KESTLSzList *KESTLSzListAlloc(int32_t nCapacityHint)
{
    auto *list = static_cast<KESTLSzList *>(std::calloc(1, sizeof(KESTLSzList)));
    if (list == nullptr) {
        return nullptr;
    }
    int32_t capacity = nCapacityHint > 0 ? nCapacityHint : kDefaultCapacity;
    list->ppszItems = static_cast<char **>(std::malloc(sizeof(char *) * static_cast<std::size_t>(capacity)));
    if (list->ppszItems == nullptr) {
        std::free(list);
        return nullptr;
    }
    list->nCapacity = capacity;
    return list;
}

extern "C" const char *KESTLSzListGet(const KESTLSzList *pList, int32_t nIndex)
{
    if (pList == nullptr || nIndex < 0 || nIndex >= pList->nCount) {
        return nullptr;
    }
    return pList->ppszItems[nIndex];
}

extern "C" int KESTLSzListFree(KESTLSzList *pList)
{
    if (pList == nullptr) {
        return 0;
    }
    for (int32_t i = 0; i < pList->nCount; ++i) {
        std::free(pList->ppszItems[i]);
    }
    std::free(pList->ppszItems);
    std::free(pList);
    return 0;
}

extern "C" int32_t KESTLStrTok(const char *szText, const char *szDelims, KESTLSzList **ppList)
{
    if (szText == nullptr || szDelims == nullptr || szDelims[0] == '\0' || ppList == nullptr) {
        CORE_FAIL(KESTL_ERR_BAD_PARAMETER);
        return -1;
    }
    if (*ppList == nullptr) {
        *ppList = KESTLSzListAlloc(0);
        if (*ppList == nullptr) {
            CORE_FAIL(KESTL_ERR_NO_MEMORY);
            return -1;
        }
    }
    int32_t appended = 0;
    const char *cursor = szText;
    for (;;) {
        cursor += std::strspn(cursor, szDelims);
        if (*cursor == '\0') {
            break;
        }
        std::size_t len = std::strcspn(cursor, szDelims);
        if (appended == std::numeric_limits<int32_t>::max() || !Append(*ppList, cursor, len)) {
            CORE_FAIL(KESTL_ERR_NO_MEMORY);
            return -1;
        }
        ++appended;
        cursor += len;
    }
    return appended;
}
