// What a Windows program's manifest says of the code page it runs in.
#ifndef SLOTPATCH_MANIFEST_H
#define SLOTPATCH_MANIFEST_H

#include <cstddef>

// @returns true where the manifest `data` (`size` bytes, UTF-8, or UTF-16
// with its byte order mark) sets the process's code page to UTF-8, read as
// the loader reads it: the first activeCodePage element in the namespace
// http://schemas.microsoft.com/SMI/2019/WindowsSettings, right under
// assembly/application/windowsSettings (those in the assembly namespaces,
// urn:schemas-microsoft-com:asm.v1 to v3), holding exactly "UTF-8".
// Comments, processing instructions and elements in other namespaces are
// skipped; text that is not well-formed ends the reading with false.
bool manifest_sets_utf8(const void* data, std::size_t size);

#endif
