// A DLL with a patch slot, which slot-test-host loads and prints.
#include <slotpatch/slot.h>

SLOTPATCH_SLOT(slot_test_library_defs, 64, "C:\\unpatched\\defs");

extern "C" __declspec(dllexport) const char* slot_test_library_path() {
    return slotpatch_path(slot_test_library_defs);
}
