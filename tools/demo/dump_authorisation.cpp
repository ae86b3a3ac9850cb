/*
 * Runs the dump-authorisation exchange with the enclave through the simulated host's named data,
 * then reads dump records back as images. Each step stores a command under one key, and the
 * enclave answers it during the next device initialisation, leaving its answers under other keys.
 * AuthoriseDumps has to send the request, accept and certificate commands in that order, because
 * each one is built from what the step before it left behind. TakeDumpedImage removes a record
 * from the named data and deciphers it with the same tool key into a gray image.
 */
#include "tools/demo/dump_authorisation.h"

#include "sim/outside_settings.h"
#include "tools/dump/dump_record.h"
#include "tools/dump/exchange.h"

namespace demo {
namespace {

// The named-data keys the exchange uses: the command for the device, the enclave's request, the
// certificate it kept, the last command's result, the dump flags, and the prefix that, with a dump
// name, gives a record's key.
const std::u16string kCheck = u"\033:DUMP:CHECK:";
const std::u16string kRequest = u"\033:DUMP:REQUEST:";
const std::u16string kCertificate = u"\033:DUMP:CERTIFICATE:";
const std::u16string kResult = u"\033:DUMP:RESULT:";
const std::u16string kFlags = u"\033:DUMP:FLAGS:";
const std::u16string kFilePrefix = u"\033:DUMP:FILE:";

// Command numbers, stored as the first four bytes under kCheck.
constexpr uint32_t kCommandRequest = 0;
constexpr uint32_t kCommandAccept = 2;
constexpr uint32_t kCommandCertificate = 3;

// Little-endian, so 0x01020304 gives {04, 03, 02, 01}; Succeeded compares the enclave's result
// with Le32(0).
dump_tool::Bytes Le32(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

// The command number and then its body; an empty body leaves just the four bytes.
dump_tool::Bytes Command(uint32_t command, const dump_tool::Bytes& body) {
    dump_tool::Bytes bytes = Le32(command);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// One step: the command left for the device, an initialisation to answer it.
bool Step(sim::SimHost& host, sim::EnclaveClient& enclave, uint64_t device, const dump_tool::Bytes& command,
          std::string* error) {
    // The command is set before the initialisation, because the enclave answers it while
    // initialising; the calibrated value is not used.
    host.SetData(device, kCheck, command);
    uint32_t calibrated = 0;
    if (!enclave.InitDevice(&calibrated).ok()) {
        *error = "the device did not initialise during the dump authorisation";
        return false;
    }
    return true;
}

bool Succeeded(const sim::SimHost& host, uint64_t device, const char* step, std::string* error) {
    dump_tool::Bytes result;
    // A missing result counts as a refusal, and so does any value other than four zero bytes.
    if (!host.GetData(device, kResult, &result) || result != Le32(0)) {
        *error = std::string("the enclave refused the dump ") + step;
        return false;
    }
    return true;
}

}  // namespace

bool AuthoriseDumps(sim::SimHost& host, sim::EnclaveClient& enclave, uint64_t device,
                    const dump_tool::HostKey& tool_key, uint32_t flags, std::string* error,
                    DumpExchange* exchange) {
    // A damaged record stops the run before any command reaches the device.
    if (!outside_settings_load()) {
        *error = "the outside provisioning record is damaged";
        return false;
    }
    dump_tool::ToolKeys keys;
    keys.settings = outside_provisioned();

    if (!Step(host, enclave, device, Command(kCommandRequest, {}), error)) return false;
    dump_tool::Bytes request_bytes;
    dump_tool::Request request;
    if (!host.GetData(device, kRequest, &request_bytes) ||
        !dump_tool::ReadRequest(keys, request_bytes, &request, error)) {
        // ReadRequest may already have written its own reason; the fallback only fills an error
        // left empty, as when the host holds no request.
        if (error->empty()) *error = "the enclave made no dump request";
        return false;
    }
    dump_tool::Bytes accept;
    if (!dump_tool::BuildAccept(keys, request, tool_key, 1, &accept, error)) return false;
    if (!Step(host, enclave, device, Command(kCommandAccept, accept), error) ||
        !Succeeded(host, device, "accept", error)) {
        return false;
    }
    dump_tool::Bytes certificate;
    if (!host.GetData(device, kCertificate, &certificate)) {
        *error = "the enclave kept no dump certificate";
        return false;
    }
    // Filled before the certificate step, so the caller gets the containers even if that step
    // fails.
    if (exchange != nullptr) *exchange = {request_bytes, accept, certificate};
    // The flags are stored before the certificate command, so the enclave finds them during the
    // same initialisation that takes the certificate.
    host.SetData(device, kFlags, Le32(flags));
    return Step(host, enclave, device, Command(kCommandCertificate, certificate), error) &&
           Succeeded(host, device, "certificate", error);
}

bool TakeDumpedImage(sim::SimHost& host, uint64_t device, const std::u16string& dump_name,
                     const dump_tool::HostKey& tool_key, sim::GrayImage* image, std::string* error,
                     dump_tool::Bytes* record_out) {
    const std::u16string key = kFilePrefix + dump_name;
    dump_tool::Bytes record;
    if (!host.GetData(device, key, &record)) {
        *error = "no image was dumped";
        return false;
    }
    // Erased before deciphering, so a record that fails to decipher is gone too, and a second call
    // with the same name finds nothing.
    host.EraseData(device, key);
    // The raw record is handed back even when deciphering it fails below.
    if (record_out != nullptr) *record_out = record;
    dump_tool::ToolKeys keys;
    keys.settings = outside_provisioned();
    dump_tool::DumpRecord dump;
    dump_tool::DumpedImage dumped;
    if (!dump_tool::ReadDumpRecord(keys, tool_key, record, &dump, error) ||
        !dump_tool::ReadImagePayload(dump.payload, &dumped, error)) {
        return false;
    }
    image->width = dumped.width;
    image->height = dumped.height;
    image->pixels = dumped.pixels;
    return true;
}

}  // namespace demo
