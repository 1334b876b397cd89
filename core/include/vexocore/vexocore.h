/* Core utility layer: per-thread error record, path test, string list and
 * tokenizer. The ABI (names, argument order, the string list's item count as
 * its second member) is what the guest bridge library is linked against. */
#ifndef VEXOCORE_VEXOCORE_H
#define VEXOCORE_VEXOCORE_H

#include <stddef.h>
#include <stdint.h>

#if defined(VEXOCORE_BUILDING)
#define VEXOCORE_API __attribute__((visibility("default")))
#else
#define VEXOCORE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The names below are the interface's documented ABI, older than the
 * project's naming scheme; they stay as they are. */
/* NOLINTBEGIN(readability-identifier-naming) */

/* Error codes kept in the error record. */
#define KESTL_ERR_BAD_PARAMETER 0x0D00
#define KESTL_ERR_OPEN_FAILED 0x0900
#define KESTL_ERR_READ_FAILED 0x0A00
#define KESTL_ERR_NO_MEMORY 0x0200

/* A list of NUL-terminated texts indexed from 0. Callers read nCount directly;
 * the other members belong to the core layer. The texts lie one after another
 * in one store, so filling a list costs no allocation per item. */
typedef struct KESTLSzList {
    char **ppszItems;
    int32_t nCount;
    int32_t nCapacity;
    char *pText;
    size_t cbText;
    size_t cbUsed;
    /* Non-zero when the array or the store was allocated on its own after
     * outgrowing the room made with the list. */
    unsigned char bItemsApart;
    unsigned char bTextApart;
} KESTLSzList;

/* Records a failure for the calling thread. szFile is copied (a long name is
 * cut to fit the record). Returns nCode. */
VEXOCORE_API int32_t KESTLErrSetEx(int32_t nCode, const char *szFile, int32_t nLine);
/* The calling thread's last recorded code; 0 when nothing was recorded. */
VEXOCORE_API int32_t KESTLErrGet(void);
/* The calling thread's last recorded source file; "" when nothing was recorded.
 * Valid until the thread records again or ends. */
VEXOCORE_API const char *KESTLErrorGetFile(void);
/* The calling thread's last recorded line; 0 when nothing was recorded. */
VEXOCORE_API int32_t KESTLErrorGetLine(void);

/* Non-zero when szPath names an existing file system entry at the time of the
 * call, 0 otherwise (also for a null path). */
VEXOCORE_API int KESTLFileExist(const char *szPath);

/* A new empty list whose text store holds cbSize bytes of item texts (their
 * NULs included) before it grows; a size of 0 or less takes a small default.
 * NULL when memory runs out. */
VEXOCORE_API KESTLSzList *KESTLSzListAlloc(int32_t cbSize);
/* The item at nIndex, owned by the list; NULL for no list or an index out of
 * range. */
VEXOCORE_API const char *KESTLSzListGet(const KESTLSzList *pList, int32_t nIndex);
/* Frees the list and its items; does nothing for NULL. Returns 0. */
VEXOCORE_API int KESTLSzListFree(KESTLSzList *pList);

/* Splits szText at any of the characters in szDelims and appends the pieces
 * to *ppList in order; runs of delimiters yield no empty items. A NULL *ppList
 * gets a new list. Returns the number of items appended, or -1 with the error
 * record set (0x0D00 for a null argument or an empty delimiter set, 0x0200
 * when memory runs out; the list then keeps the items appended so far). */
VEXOCORE_API int32_t KESTLStrTok(const char *szText, const char *szDelims, KESTLSzList **ppList);

/* NOLINTEND(readability-identifier-naming) */

#ifdef __cplusplus
}
#endif

#endif /* VEXOCORE_VEXOCORE_H */
