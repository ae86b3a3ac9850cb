// Rigs for the bridge tests: a scripted transport that records every
// transfer and answers from a script, the simulated bridge behind the
// simulated host, and controller subclasses that open the fields the device
// touches.
#ifndef YV_TESTS_BRIDGE_BRIDGE_TEST_SUPPORT_H
#define YV_TESTS_BRIDGE_BRIDGE_TEST_SUPPORT_H

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bridge/device_transfer.h"
#include "bridge/tls_controller.h"
#include "sim/bridge/sim_bridge.h"
#include "tests/support/test_support.h"

namespace bridge_test {

using test::Bytes;
using test::Hex;
using test::ToHex;

constexpr uint64_t kDevice = 0xD0D0;

// Opens the fields that the device touches, for white-box checks.
template <typename Base>
class Open : public Base {
public:
    using Base::Base;
    using Base::m_autoIgnoreSupported;
    using Base::m_bootScanSku;
    using Base::m_ignoreDeadline;
    using Base::m_ignoreInterval;
    using Base::m_lastHr;
    using Base::m_recordAddr;
    using Base::m_recordCount;
    using Base::m_recordValue;
    using Base::m_recording;
    using Base::m_request;
};

class OpenTls : public Open<CRealTekDeviceCtrlForYV982WithTLS> {
public:
    using Open<CRealTekDeviceCtrlForYV982WithTLS>::Open;
    using CRealTekDeviceCtrlForYV982WithTLS::m_rxFill;
    using CRealTekDeviceCtrlForYV982WithTLS::m_rxRead;
    using CRealTekDeviceCtrlForYV982WithTLS::m_tlsState;
    using CRealTekDeviceCtrlForYV982WithTLS::m_updated;
    using CRealTekDeviceCtrlForYV982WithTLS::m_handshakeEvent;
};

using OpenPlain = Open<CRealTekDeviceCtrlForYV982>;

// Records every transfer and answers reads from a script, one entry a read.
class ScriptedTransport : public sim::UsbTransport {
public:
    struct Transfer {
        uint32_t pipe;
        bool write;
        Bytes data;       // written bytes; for a read, empty
        uint32_t length;  // asked length
        uint32_t timeout_ms;
    };

    bool Write(uint64_t, uint32_t pipe, const uint8_t* data, uint32_t length, uint32_t timeout_ms,
               uint32_t* transferred) override {
        transfers.push_back({pipe, true, Bytes(data, data + length), length, timeout_ms});
        if (fail_writes > 0) {
            --fail_writes;
            return false;
        }
        *transferred = length;
        return true;
    }

    bool Read(uint64_t, uint32_t pipe, uint8_t* data, uint32_t length, uint32_t timeout_ms,
              uint32_t* transferred) override {
        transfers.push_back({pipe, false, Bytes(), length, timeout_ms});
        if (replies.empty()) return false;  // nothing came: the read times out
        const Bytes reply = replies.front();
        replies.pop_front();
        const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(reply.size()));
        std::memcpy(data, reply.data(), n);
        *transferred = over_report ? length + 1 : n;
        return true;
    }

    // The bytes of every bulk write, as hex strings.
    std::vector<std::string> Writes() const {
        std::vector<std::string> out;
        for (const Transfer& t : transfers) {
            if (t.write) out.push_back(ToHex(t.data));
        }
        return out;
    }

    std::deque<Bytes> replies;
    std::vector<Transfer> transfers;
    int fail_writes = 0;
    bool over_report = false;
};

inline Bytes Ok(uint8_t byte5 = 0, uint8_t byte4 = 0) {
    return Bytes{'O', 'R', 'A', 'K', byte4, byte5, 1};
}

inline Bytes Pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// A controller on the simulated host, with a transport of the test's choice.
template <typename Controller>
struct Rig {
    explicit Rig(uint16_t version, sim::UsbTransport* transport) {
        host.SetTransport(transport);
        HRESULT result = E_FAIL;
        controller = std::make_unique<Controller>(version, DeviceTransferCallback, kDevice, &result);
        construction = result;
    }
    ~Rig() { host.SetTransport(nullptr); }

    test::ScopedHost host;
    std::unique_ptr<Controller> controller;
    HRESULT construction = E_FAIL;
};

// The simulated bridge with a plain register-file sensor behind it.
template <typename Controller>
struct SimRigOf {
    explicit SimRigOf(uint16_t version, sim::BridgeOptions options = {}) {
        options.firmware_version = version;
        bridge = std::make_unique<sim::SimBridge>(options, &sensor);
        rig = std::make_unique<Rig<Controller>>(version, bridge.get());
    }
    Controller& controller() { return *rig->controller; }
    test::ScopedHost& host() { return rig->host; }

    sim::RegisterFileSensor sensor;
    std::unique_ptr<sim::SimBridge> bridge;
    std::unique_ptr<Rig<Controller>> rig;
};
using SimRig = SimRigOf<OpenTls>;
using PlainSimRig = SimRigOf<OpenPlain>;

// A bridge firmware image of `chunks` × 4096 payload bytes and the given
// version characters, with a correct CRC unless told otherwise.
inline Bytes FirmwareImage(const char version[4], uint32_t chunks, bool good_crc = true) {
    const uint32_t payload = chunks * 4096;
    Bytes image(14 + payload + 32);
    image[0] = 0xAA;
    image[1] = 0xBB;
    image[2] = static_cast<uint8_t>(payload >> 16);
    image[3] = static_cast<uint8_t>(payload >> 8);
    image[4] = static_cast<uint8_t>(payload);
    image[7] = static_cast<uint8_t>(version[0]);
    image[9] = static_cast<uint8_t>(version[1]);
    image[11] = static_cast<uint8_t>(version[2]);
    image[13] = static_cast<uint8_t>(version[3]);
    for (uint32_t i = 0; i < payload; ++i) image[14 + i] = static_cast<uint8_t>(i * 31 + i / 4096);
    // CRC-16/KERMIT, computed bit by bit here.
    uint16_t crc = 0;
    for (uint32_t i = 0; i < payload; ++i) {
        crc ^= image[14 + i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
    }
    if (!good_crc) crc ^= 1;
    image[5] = static_cast<uint8_t>(crc >> 8);
    image[6] = static_cast<uint8_t>(crc);
    for (uint32_t i = 0; i < 32; ++i) image[14 + payload + i] = static_cast<uint8_t>(0xE0 + i);
    return image;
}

}  // namespace bridge_test

#endif
