// The name a sealed template was enrolled under, as the host can read it.
// The enclave seals a template with that name as the blob's MAC text,
// which lies in the clear at the blob's end and is covered by its tag: the
// name read here is only a claim until the enclave has opened the blob
// (any changed byte makes the unsealing fail), and then it is the name the
// template was enrolled under, whatever its file is called.
#ifndef YV_TOOLS_DEMO_TEMPLATE_NAME_H
#define YV_TOOLS_DEMO_TEMPLATE_NAME_H

#include <string>

#include "tools/cli/files.h"

namespace demo {

// The MAC text of a sealed blob, or empty when its header's sizes do not
// fit the blob (such a blob never opens).
std::string SealedName(const cli::Bytes& sealed);

// A name as it can be shown between quotes on a terminal: a byte that is
// not printable is written as \xNN.
std::string ShownName(const std::string& name);

}  // namespace demo

#endif
