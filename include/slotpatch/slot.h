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

/* The slot as it lies in the file: members of char type only, so no
 * padding anywhere, the path field starts SLOTPATCH_KEY_SIZE bytes after
 * the keyword's first byte, and the end mark follows it right away. */
#define SLOTPATCH_SLOT_DEFINE_(name, capacity, k0, k1, k2, k3, default_path)                       \
    SLOTPATCH_CHECK_(name, capacity_must_be_at_least_1, (capacity) > 0,                            \
                     "slotpatch: the capacity of slot " #name " must be at least 1")               \
    SLOTPATCH_CHECK_(                                                                              \
        name, default_path_does_not_fit, (capacity) <= 0 || sizeof(default_path) <= (capacity),    \
        "slotpatch: the default path of slot " #name " and its NUL do not fit its capacity")       \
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

#endif
