// Everything slotpatch needs from the operating system beyond standard C++,
// one header per concern in platform/, each with a POSIX and a Windows half
// made to behave alike. Unless a call says otherwise, false means failure
// with the reason in errno, for strerror.
//
// The calling sequence of a run (src/run.cpp):
//
//   prepare_process()                          first thing in main
//   slot_path_bytes(target, host, defs_path)   refused before anything else
//   name_as_stored(target)                     the backup and work names
//   lock_for_run(target, backup)               waits for other runs there
//   folds_letter_case(target)                  how the work names are made
//   names_starting_with, entry_details, holding_directory_id, read_at,
//   move_file, move_file_no_replace, delete_file
//                                              a killed run's names: settled
//                                              only while locked, on proof
//   is_refused_link, file_info, entry_at, entry_id, placement_of
//                                              checks; nothing changed yet
//   open_for_reading(target), file_info, WriteWatch::start
//   { InterruptsHeld; create_exclusive(new); remove_on_interrupt(&new) }
//   { InterruptsHeld; create_exclusive(record); remove_on_interrupt(&new, &record) }
//   write_at(record), start_writing_back(record)
//   read_at, next_data / write_at, share_blocks, copy_in_system, set_length
//                                              the pass
//   sync_read_file(target)
//   copy_attributes(target, new, plain), take_over_ownership(new),
//   copy_attributes(..., permissions), copy_attributes(..., capability)
//   sync_and_close(new)
//   sync_and_close(record)
//   { InterruptsHeld; move_file(new, ready); remove_on_interrupt(&ready, &record) }
//   file_info, entry_id, WriteWatch::saw_write the target is what was read
//   WriteWatch::stop, close(target)
//   { InterruptsHeld; switch_names(plan) }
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
#include "platform/signature.h"
#include "platform/switch.h"
#include "platform/text.h"

#endif
