// A module of the consumer under the consumer's own name (consumer.so,
// consumer.dll), with a patch slot of its own: installed beside the
// program, both have the one backup name consumer.bak.
#include <slotpatch/slot.h>

SLOTPATCH_SLOT(plugin_defs, 128, "/usr/share/consumer/plugin.default");

#if defined(_WIN32)
#define CONSUMER_PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#define CONSUMER_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

CONSUMER_PLUGIN_EXPORT const char* consumer_plugin_defs() {
    return slotpatch_path(plugin_defs);
}
