// The host's half of switching image dumps on: the dump-authorisation
// exchange run as the authorised tool and the host driver run it together,
// one device initialisation per step (the enclave answers the exchange at
// every initialisation), and the dump records read back as images.
#ifndef YV_TOOLS_DEMO_DUMP_AUTHORISATION_H
#define YV_TOOLS_DEMO_DUMP_AUTHORISATION_H

#include <cstdint>
#include <string>

#include "sim/host/enclave_client.h"
#include "sim/image_file.h"
#include "tools/dump/host_key.h"

namespace demo {

// The containers the exchange passed between the device and the tool, as
// yv-dump reads and writes them.
struct DumpExchange {
    dump_tool::Bytes request;      // the device's request container
    dump_tool::Bytes accept;       // the tool's accept container
    dump_tool::Bytes certificate;  // what the device kept and was handed back
};

// The device's request, the tool's accept for `tool_key`, then the
// certificate with `flags` (the dump masks to switch on). With `exchange`,
// its containers are handed back too.
bool AuthoriseDumps(sim::SimHost& host, sim::EnclaveClient& enclave, uint64_t device,
                    const dump_tool::HostKey& tool_key, uint32_t flags, std::string* error,
                    DumpExchange* exchange = nullptr);

// Takes the dump record stored under `dump_name` ("GetImage", ...) off the
// host's named data and deciphers its image; false when there is none.
// With `record`, the record itself is handed back as well (when there is one).
bool TakeDumpedImage(sim::SimHost& host, uint64_t device, const std::u16string& dump_name,
                     const dump_tool::HostKey& tool_key, sim::GrayImage* image, std::string* error,
                     dump_tool::Bytes* record = nullptr);

}  // namespace demo

#endif
