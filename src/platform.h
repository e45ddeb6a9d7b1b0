// Everything slotpatch needs from the operating system beyond standard C++,
// one header per concern in platform/, each with a POSIX and a Windows half
// made to behave alike. Unless a call says otherwise, false means failure
// with the reason in errno, for strerror. Which calls each step of a run
// makes, in order: docs/architecture.md.
#ifndef SLOTPATCH_PLATFORM_H
#define SLOTPATCH_PLATFORM_H

#include "platform/attributes.h"
#include "platform/cores.h"
#include "platform/entries.h"
#include "platform/file.h"
#include "platform/interrupts.h"
#include "platform/io.h"
#include "platform/lock.h"
#include "platform/names.h"
#include "platform/switch.h"
#include "platform/text.h"

#endif
