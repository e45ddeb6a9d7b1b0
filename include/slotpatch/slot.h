/* slotpatch/slot.h: a patch slot in your own program, for slotpatch to fill.
 *
 * Use, in five lines (C99 or later, C++11 or later):
 *
 *     #include <slotpatch/slot.h>
 *     SLOTPATCH_SLOT(defs, 256, "/usr/share/myapp/defs");    (at file scope)
 *     const char* path = slotpatch_path(defs);                (in any function)
 *     (install the program; then, in the directory it was installed in:)
 *     slotpatch myapp /etc/myapp/defs
 *
 * SLOTPATCH_SLOT(name, capacity, default_path) defines the slot `name`: the
 * keyword "-*-Patch-*-" and its NUL, 4 key bytes ("SLOT"), then a path field
 * of `capacity` bytes that holds `default_path` (a string literal) and NUL
 * bytes after it, then the end mark: the 16 bytes 0xFF "Slotpatch End" 0xFE
 * 0x01. SLOTPATCH_SLOT_KEYED(name, capacity, k0, k1, k2, k3, default_path)
 * gives the 4 key bytes itself. Both go at file scope, once per slot in the
 * whole program; another source file that reads the slot says
 * SLOTPATCH_SLOT_DECLARE(name); first.
 *
 * The capacity rule: the path slotpatch writes, with its NUL, must fit the
 * field, so at most capacity - 1 bytes. slotpatch checks it by the end mark
 * (slotpatch 1.2.0 and later): a path that does not fit fails the run, which
 * changes nothing. Slots without the mark (made by hand, or by an older
 * header) record no capacity; for those the caller must make sure. A
 * default that does not fit, and a capacity of 0, do not compile.
 *
 * Reading at run time: slotpatch_path(name) gives the path the executable
 * file holds now, as a const char* to the NUL-terminated field. It is read
 * through a volatile access, so that no optimisation (link-time included)
 * can put the default, or a length computed from it, in its place. Read the
 * path through slotpatch_path every time, never through the object itself,
 * and never write to it.
 *
 * The slot stays in the executable even when nothing reads it (used, and
 * retain where the object format has it; /include for MSVC's linker) and
 * stays writable data, never const. Only GNU ld's --gc-sections on Windows
 * (PE) targets can still drop a slot that no code reads; one read through
 * slotpatch_path is kept everywhere. The keyword's bytes are written one by
 * one, never as a string literal that the compiler could pool or copy, so
 * that each slot puts the keyword into the file exactly once: slotpatch
 * patches every copy it finds.
 *
 * A slot in the program's signature (Windows): a signed program patched at
 * install time no longer matches its Authenticode signature, which Windows
 * then reports as tampered with. The bytes of the signature's
 * unauthenticated attributes are the one part of a signed file that the
 * signature does not cover; a slot there can be patched, and the signature
 * still verifies. SLOTPATCH_SIGNED_SLOT(name, capacity, default_path) (and
 * SLOTPATCH_SIGNED_SLOT_KEYED, SLOTPATCH_SIGNED_SLOT_DECLARE, as above)
 * declares such a slot, and slotpatch_signed_path(name) gives the path:
 *
 *     SLOTPATCH_SIGNED_SLOT(defs, 256, "C:\\Program Files\\App\\defs");
 *     const char* path = slotpatch_signed_path(defs);
 *
 * On Windows the program's image holds no slot at all, only the key bytes
 * and the default (a keyword there would be patched too, and break the
 * signature); the slot itself goes into the signature after signing, by
 * slotpatch_add_signature_slot() of the CMake package, with the same key and
 * capacity. The certificate table is not mapped into memory when Windows
 * loads the program, so the first call reads it from the program's own file:
 * the module that holds the slot (a DLL's own file for a slot in a DLL), its
 * PE headers, the certificate table they name (data directory 4, a file
 * offset), and in it the first slot with this key, whose path must end with
 * its NUL before the slot's end mark, within the capacity and within the
 * table. Where the file carries no such slot (an unsigned build, a file
 * that cannot be read, a table that is cut short or points outside the
 * file), the call gives the default. The answer is kept: later calls give
 * the same pointer without reading. The call never writes to the file,
 * allocates nothing the caller frees (the path lives in a buffer of the
 * slot's own), and is safe from several threads at once (InitOnceExecuteOnce,
 * Windows Vista and later). On Windows the reader needs <windows.h>,
 * included before slot.h (slot.h does not include it: its macros, such as
 * SearchPath, min and max, would change every program that includes
 * slot.h); without it a signed slot does not compile, and says so.
 *
 * On other systems a signed slot is a plain slot, SLOTPATCH_SLOT_KEYED with
 * the same arguments, and slotpatch_signed_path is slotpatch_path: there is
 * no Authenticode signature to keep, and slotpatch patches the slot in the
 * program's data as always.
 */
#ifndef SLOTPATCH_SLOT_H
#define SLOTPATCH_SLOT_H

/* The first 16 bytes of a slot, before its path field. */
#define SLOTPATCH_KEY_SIZE 16

/* The end mark after the path field, and its size. */
#define SLOTPATCH_END_MARK_SIZE 16
#define SLOTPATCH_END_MARK_                                                                        \
    { 0xFF, 'S', 'l', 'o', 't', 'p', 'a', 't', 'c', 'h', ' ', 'E', 'n', 'd', 0xFE, 0x01 }

#define SLOTPATCH_SLOT(name, capacity, default_path)                                               \
    SLOTPATCH_SLOT_DEFINE_(name, capacity, 'S', 'L', 'O', 'T', default_path)

#define SLOTPATCH_SLOT_KEYED(name, capacity, k0, k1, k2, k3, default_path)                         \
    SLOTPATCH_SLOT_DEFINE_(name, capacity, k0, k1, k2, k3, default_path)

/* Declares a slot defined in another source file, for slotpatch_path. */
#define SLOTPATCH_SLOT_DECLARE(name)                                                               \
    SLOTPATCH_LINKAGE_ struct slotpatch_slot_layout_##name slotpatch_slot_##name

/* The path the slot `name` holds, as a const char*. */
#define slotpatch_path(name) slotpatch_field_(&slotpatch_slot_##name)

/* ---- What the macros are made of; not for use on their own. ---- */

#ifdef __cplusplus
#define SLOTPATCH_LINKAGE_ extern "C"
#define SLOTPATCH_CAST_(type, value) static_cast<type>(value)
#else
#define SLOTPATCH_LINKAGE_ extern
#define SLOTPATCH_CAST_(type, value) ((type)(value))
#endif

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define SLOTPATCH_INLINE_ inline
#elif defined(_MSC_VER)
#define SLOTPATCH_INLINE_ __inline
#elif defined(__GNUC__)
#define SLOTPATCH_INLINE_ __inline__
#else
#define SLOTPATCH_INLINE_
#endif

/* Compile-time checks: static_assert and _Static_assert where the language
 * has them, with a message; elsewhere an array of negative size, whose name
 * says what is wrong. */
#if (defined(__cplusplus) && __cplusplus >= 201103L) ||                                            \
    (defined(_MSC_VER) && _MSC_VER >= 1600 && defined(__cplusplus))
#define SLOTPATCH_CHECK_(name, what, condition, message) static_assert(condition, message);
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define SLOTPATCH_CHECK_(name, what, condition, message) _Static_assert(condition, message);
#else
#define SLOTPATCH_CHECK_(name, what, condition, message)                                           \
    typedef char slotpatch_##what##_##name[(condition) ? 1 : -1];
#endif

/* Keeps an object nobody refers to: `used` for the compiler, `retain` for
 * the linker's garbage collection of sections (ELF only); MSVC's linker is
 * told to include the symbol (decorated with '_' on 32-bit x86). */
#if defined(__has_attribute)
#if __has_attribute(used)
#define SLOTPATCH_USED_ __attribute__((used))
#endif
#if __has_attribute(retain) && defined(__ELF__)
#define SLOTPATCH_RETAIN_ __attribute__((retain))
#endif
#elif defined(__GNUC__)
#define SLOTPATCH_USED_ __attribute__((used))
#endif
#ifndef SLOTPATCH_USED_
#define SLOTPATCH_USED_
#endif
#ifndef SLOTPATCH_RETAIN_
#define SLOTPATCH_RETAIN_
#endif
#if defined(_MSC_VER)
#if defined(_M_IX86)
#define SLOTPATCH_INCLUDE_(name) __pragma(comment(linker, "/include:_slotpatch_slot_" #name))
#else
#define SLOTPATCH_INCLUDE_(name) __pragma(comment(linker, "/include:slotpatch_slot_" #name))
#endif
#else
#define SLOTPATCH_INCLUDE_(name)
#endif

/* What every slot's arguments must satisfy: a default that fits, and a
 * capacity of at least 1. */
#define SLOTPATCH_SLOT_CHECKS_(name, capacity, default_path)                                       \
    SLOTPATCH_CHECK_(name, capacity_must_be_at_least_1, (capacity) > 0,                            \
                     "slotpatch: the capacity of slot " #name " must be at least 1")               \
    SLOTPATCH_CHECK_(                                                                              \
        name, default_path_does_not_fit, (capacity) <= 0 || sizeof(default_path) <= (capacity),    \
        "slotpatch: the default path of slot " #name " and its NUL do not fit its capacity")

/* The slot as it lies in the file: members of char type only, so no
 * padding anywhere, the path field starts SLOTPATCH_KEY_SIZE bytes after
 * the keyword's first byte, and the end mark follows it right away. */
#define SLOTPATCH_SLOT_DEFINE_(name, capacity, k0, k1, k2, k3, default_path)                       \
    SLOTPATCH_SLOT_CHECKS_(name, capacity, default_path)                                           \
    struct slotpatch_slot_layout_##name {                                                          \
        char keyword[12];                                                                          \
        unsigned char key[4];                                                                      \
        char path[(capacity) > 0 ? (capacity) : 1];                                                \
        unsigned char end_mark[SLOTPATCH_END_MARK_SIZE];                                           \
    };                                                                                             \
    SLOTPATCH_SLOT_DECLARE(name);                                                                  \
    SLOTPATCH_INCLUDE_(name)                                                                       \
    struct slotpatch_slot_layout_##name slotpatch_slot_##name SLOTPATCH_USED_ SLOTPATCH_RETAIN_ =  \
        {{'-', '*', '-', 'P', 'a', 't', 'c', 'h', '-', '*', '-', '\0'},                            \
         {SLOTPATCH_CAST_(unsigned char, k0), SLOTPATCH_CAST_(unsigned char, k1),                  \
          SLOTPATCH_CAST_(unsigned char, k2), SLOTPATCH_CAST_(unsigned char, k3)},                 \
         default_path,                                                                             \
         SLOTPATCH_END_MARK_}

/* The field's address goes through a volatile variable: the compiler must
 * read it back from memory and cannot know what it points to, so it can
 * neither fold what the field holds nor its length. */
static SLOTPATCH_INLINE_ const char* slotpatch_field_(const void* slot) {
    const char* volatile field = SLOTPATCH_CAST_(const char*, slot) + SLOTPATCH_KEY_SIZE;
    return field;
}

/* ---- A slot in the program's signature. ---- */

#define SLOTPATCH_SIGNED_SLOT(name, capacity, default_path)                                        \
    SLOTPATCH_SIGNED_SLOT_KEYED(name, capacity, 'S', 'L', 'O', 'T', default_path)

#if defined(_WIN32) && (defined(_WINDOWS_) || defined(_INC_WINDOWS))

#include <string.h>

/* What the program's image holds of a signed slot: its key, its capacity and
 * its default, the buffer the path found is copied to, and the answer of the
 * first call, which `once` guards. No keyword. */
struct slotpatch_signed_slot_ {
    INIT_ONCE once;
    const char* path;
    unsigned char key[4];
    unsigned long capacity;
    const char* default_path;
    char* buffer;
};

#define SLOTPATCH_SIGNED_SLOT_KEYED(name, capacity, k0, k1, k2, k3, default_path)                  \
    SLOTPATCH_SLOT_CHECKS_(name, capacity, default_path)                                           \
    static const char slotpatch_signed_default_##name[(capacity) > 0 ? (capacity) : 1] =           \
        default_path;                                                                              \
    static char slotpatch_signed_buffer_##name[(capacity) > 0 ? (capacity) : 1];                   \
    SLOTPATCH_SIGNED_SLOT_DECLARE(name);                                                           \
    struct slotpatch_signed_slot_ slotpatch_signed_slot_##name = {                                 \
        INIT_ONCE_STATIC_INIT,                                                                     \
        0,                                                                                         \
        {SLOTPATCH_CAST_(unsigned char, k0), SLOTPATCH_CAST_(unsigned char, k1),                   \
         SLOTPATCH_CAST_(unsigned char, k2), SLOTPATCH_CAST_(unsigned char, k3)},                  \
        SLOTPATCH_CAST_(unsigned long, (capacity) > 0 ? (capacity) : 1),                           \
        slotpatch_signed_default_##name,                                                           \
        slotpatch_signed_buffer_##name}

#define SLOTPATCH_SIGNED_SLOT_DECLARE(name)                                                        \
    SLOTPATCH_LINKAGE_ struct slotpatch_signed_slot_ slotpatch_signed_slot_##name

#define slotpatch_signed_path(name) slotpatch_signed_read_(&slotpatch_signed_slot_##name)

/* Reads `size` bytes at `offset` of `file`; 1 where all were read. */
static SLOTPATCH_INLINE_ int slotpatch_signed_read_at_(HANDLE file, unsigned long long offset,
                                                       void* into, unsigned long size) {
    OVERLAPPED at;
    DWORD done = 0;
    ZeroMemory(&at, sizeof at);
    at.Offset = SLOTPATCH_CAST_(DWORD, offset & 0xFFFFFFFFu);
    at.OffsetHigh = SLOTPATCH_CAST_(DWORD, offset >> 32);
    return ReadFile(file, into, size, &done, &at) && done == size;
}

/* The little-endian number of `size` bytes at `bytes`. */
static SLOTPATCH_INLINE_ unsigned long slotpatch_signed_number_(const unsigned char* bytes,
                                                                int size) {
    unsigned long number = 0;
    while (size-- > 0) {
        number = (number << 8) | bytes[size];
    }
    return number;
}

/* Where the certificate table of `file` lies and how long it is: 1 where the
 * PE headers name one that lies wholly inside the file. */
static SLOTPATCH_INLINE_ int slotpatch_signed_table_(HANDLE file, unsigned long long* offset,
                                                     unsigned long* size) {
    unsigned char dos[64];
    unsigned char pe[24 + 2];
    unsigned char entry[8];
    unsigned long long headers, directories;
    unsigned long optional_size, kind, count;
    LARGE_INTEGER file_size;
    if (!GetFileSizeEx(file, &file_size) || !slotpatch_signed_read_at_(file, 0, dos, sizeof dos) ||
        dos[0] != 'M' || dos[1] != 'Z') {
        return 0;
    }
    headers = slotpatch_signed_number_(dos + 0x3C, 4);
    if (!slotpatch_signed_read_at_(file, headers, pe, sizeof pe) || pe[0] != 'P' || pe[1] != 'E' ||
        pe[2] != 0 || pe[3] != 0) {
        return 0;
    }
    /* The optional header's magic: PE32 or PE32+, whose data directories
     * start 96 or 112 bytes in, after their count. */
    optional_size = slotpatch_signed_number_(pe + 20, 2);
    kind = slotpatch_signed_number_(pe + 24, 2);
    if (kind != 0x10B && kind != 0x20B) {
        return 0;
    }
    directories = kind == 0x10B ? 96 : 112;
    if (optional_size < directories + 5 * 8 ||
        !slotpatch_signed_read_at_(file, headers + 24 + directories - 4, entry, 4)) {
        return 0;
    }
    count = slotpatch_signed_number_(entry, 4);
    if (count < 5 ||
        !slotpatch_signed_read_at_(file, headers + 24 + directories + 4 * 8, entry, sizeof entry)) {
        return 0;
    }
    /* The security directory's "address" is a file offset. A table over
     * 16 MiB is none a signature makes. */
    *offset = slotpatch_signed_number_(entry, 4);
    *size = slotpatch_signed_number_(entry + 4, 4);
    return *offset != 0 && *size != 0 && *size <= 16ul * 1024 * 1024 &&
           *offset + *size <= SLOTPATCH_CAST_(unsigned long long, file_size.QuadPart);
}

/* Copies the path of the first slot with `slot`'s key in `table` to its
 * buffer: 1 where its NUL comes before its end mark, and the mark within the
 * capacity and the table. */
static SLOTPATCH_INLINE_ int slotpatch_signed_take_(struct slotpatch_signed_slot_* slot,
                                                    const unsigned char* table,
                                                    unsigned long size) {
    /* The keyword, each byte XOR 0x5A, so that it is nowhere in the image;
     * the mask goes through a volatile so that no compiler folds it back. */
    static const unsigned char hidden[12] = {0x77, 0x70, 0x77, 0x0A, 0x3B, 0x2E,
                                             0x39, 0x32, 0x77, 0x70, 0x77, 0x5A};
    static const unsigned char end_mark[SLOTPATCH_END_MARK_SIZE] = SLOTPATCH_END_MARK_;
    volatile unsigned char mask = 0x5A;
    unsigned char key[SLOTPATCH_KEY_SIZE];
    unsigned long at, end, mark, i;
    for (i = 0; i < 12; ++i) {
        key[i] = SLOTPATCH_CAST_(unsigned char, hidden[i] ^ mask);
    }
    for (i = 0; i < 4; ++i) {
        key[12 + i] = slot->key[i];
    }
    for (at = 0; at + SLOTPATCH_KEY_SIZE <= size; ++at) {
        if (memcmp(table + at, key, SLOTPATCH_KEY_SIZE) == 0) {
            break;
        }
    }
    if (at + SLOTPATCH_KEY_SIZE > size) {
        return 0;
    }
    at += SLOTPATCH_KEY_SIZE;
    for (end = 0; end < slot->capacity && at + end < size && table[at + end] != 0; ++end) {
    }
    if (end == slot->capacity || at + end == size) {
        return 0;
    }
    for (mark = end + 1; mark <= slot->capacity; ++mark) {
        if (at + mark + SLOTPATCH_END_MARK_SIZE > size) {
            return 0;
        }
        if (memcmp(table + at + mark, end_mark, SLOTPATCH_END_MARK_SIZE) == 0) {
            memcpy(slot->buffer, table + at, end + 1);
            return 1;
        }
    }
    return 0;
}

/* The path of the slot in the file of the module that holds `slot`; 1 where
 * it was found and copied to the slot's buffer. */
static SLOTPATCH_INLINE_ int slotpatch_signed_find_(struct slotpatch_signed_slot_* slot) {
    HMODULE module = 0;
    HANDLE heap = GetProcessHeap();
    WCHAR* name = 0;
    DWORD capacity = MAX_PATH, length = 0;
    HANDLE file = INVALID_HANDLE_VALUE;
    unsigned long long offset = 0;
    unsigned long size = 0;
    unsigned char* table = 0;
    int found = 0;
    if (heap == 0 ||
        !GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            SLOTPATCH_CAST_(LPCWSTR, SLOTPATCH_CAST_(const void*, slot)), &module)) {
        return 0;
    }
    /* A name may be longer than MAX_PATH: the buffer grows until it fits. */
    for (;;) {
        WCHAR* larger =
            SLOTPATCH_CAST_(WCHAR*, name ? HeapReAlloc(heap, 0, name, capacity * sizeof(WCHAR))
                                         : HeapAlloc(heap, 0, capacity * sizeof(WCHAR)));
        if (larger == 0) {
            break;
        }
        name = larger;
        length = GetModuleFileNameW(module, name, capacity);
        if (length == 0 || length < capacity || capacity >= 32768) {
            break;
        }
        capacity *= 2;
    }
    if (name != 0 && length != 0 && length < capacity) {
        file =
            CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
    }
    if (file != INVALID_HANDLE_VALUE && slotpatch_signed_table_(file, &offset, &size)) {
        table = SLOTPATCH_CAST_(unsigned char*, HeapAlloc(heap, 0, size));
    }
    if (table != 0 && slotpatch_signed_read_at_(file, offset, table, size)) {
        found = slotpatch_signed_take_(slot, table, size);
    }
    if (table != 0) {
        HeapFree(heap, 0, table);
    }
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    if (name != 0) {
        HeapFree(heap, 0, name);
    }
    return found;
}

static SLOTPATCH_INLINE_ BOOL CALLBACK slotpatch_signed_once_(PINIT_ONCE once, PVOID slot,
                                                              PVOID* context) {
    struct slotpatch_signed_slot_* const signed_slot =
        SLOTPATCH_CAST_(struct slotpatch_signed_slot_*, slot);
    (void)once;
    (void)context;
    signed_slot->path =
        slotpatch_signed_find_(signed_slot) ? signed_slot->buffer : signed_slot->default_path;
    return TRUE;
}

/* The path of the signed slot: read once, then kept. */
static SLOTPATCH_INLINE_ const char* slotpatch_signed_read_(struct slotpatch_signed_slot_* slot) {
    if (!InitOnceExecuteOnce(&slot->once, slotpatch_signed_once_, slot, 0)) {
        return slot->default_path;
    }
    return slot->path;
}

#elif defined(_WIN32)

/* The reader needs the declarations of <windows.h>, which slot.h does not
 * include itself: its macros (SearchPath, min, max, ...) would change
 * every program that includes slot.h. */
#define SLOTPATCH_SIGNED_SLOT_KEYED(name, capacity, k0, k1, k2, k3, default_path)                  \
    SLOTPATCH_CHECK_(name, include_windows_h_before_slot_h, 0,                                     \
                     "slotpatch: the signed slot " #name " needs <windows.h>, included before "    \
                     "<slotpatch/slot.h>")
#define SLOTPATCH_SIGNED_SLOT_DECLARE(name) SLOTPATCH_SIGNED_SLOT_KEYED(name, 1, 0, 0, 0, 0, "")

#else

#define SLOTPATCH_SIGNED_SLOT_KEYED(name, capacity, k0, k1, k2, k3, default_path)                  \
    SLOTPATCH_SLOT_DEFINE_(name, capacity, k0, k1, k2, k3, default_path)
#define SLOTPATCH_SIGNED_SLOT_DECLARE(name) SLOTPATCH_SLOT_DECLARE(name)
#define slotpatch_signed_path(name) slotpatch_path(name)

#endif

#endif
