// The TLS-wrapped controller over the simulated bridge and its TLS client:
// the channel at every protocol version, its states, every operation inside
// it, a hostile bridge, the resets and the older bridges' plain update.
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ssl.h>

#include <algorithm>
#include <deque>

#include "bridge/bridge_protocol.h"
#include "enclave/enclave_interface.h"
#include "enclave/trace.h"
#include "platform/sgx_random.h"
#include "sim/outside_settings.h"
#include "sim/system_random.h"
#include "tests/bridge/bridge_test_support.h"

namespace {

using namespace bridge_test;

// Counts the requests with the given command byte that the simulated bridge has decoded so far.
size_t CountCommands(const sim::SimBridge& bridge, uint8_t command) {
    size_t n = 0;
    for (const auto& c : bridge.commands()) n += c.command == command ? 1 : 0;
    return n;
}

TEST(TlsChannel, HandshakesAtEveryProtocolVersion) {
    // mbedTLS minor versions 1, 2 and 3 are TLS 1.0, 1.1 and 1.2. Pinning both the minimum and the
    // maximum forces each one in turn.
    for (int minor : {1, 2, 3}) {
        sim::BridgeOptions options;
        options.tls_min_minor = minor;
        options.tls_max_minor = minor;
        SimRig rig(0x1581, options);
        ASSERT_EQ(rig.controller().Handshake(), S_OK) << minor;
        EXPECT_EQ(rig.controller().m_tlsState.load(), TLS_STATE_ESTABLISHED);
        EXPECT_EQ(rig.bridge->tls_minor_version(), minor);
        // Register 0x12 of bank 0 in the simulated sensor is set directly, so the read through the
        // channel has a known answer.
        rig.sensor.registers[0][0x12] = 0x9C;
        uint8_t value = 0;
        ASSERT_EQ(rig.controller().ReadRegister(0x12, &value), S_OK) << minor;
        EXPECT_EQ(value, 0x9C);
        // The first two log lines come from the handshake: the TLS reset, then its completion.
        const auto lines = rig.host().LogLines();
        EXPECT_EQ(lines[0], "CRealTekDeviceCtrlForYV982WithTLS::LibTLS_Reset");
        EXPECT_EQ(lines[1], "CRealTekDeviceCtrlForYV982WithTLS::Handshake Done");
    }
}

TEST(TlsChannel, AnotherKeyOrIdentityFailsTheHandshake) {
    sim::BridgeOptions wrong_key;
    // A 64-byte key of 0x42 with the provisioned identity, then the provisioned key with a 16-byte
    // identity of 0x42; either mismatch must fail the handshake.
    wrong_key.psk.assign(64, 0x42);
    const outside_settings& keys = outside_provisioned();
    wrong_key.psk_identity.assign(keys.tls_psk_identity, keys.tls_psk_identity + 16);
    sim::BridgeOptions wrong_identity;
    wrong_identity.psk.assign(keys.tls_psk, keys.tls_psk + 64);
    wrong_identity.psk_identity.assign(16, 0x42);
    for (const sim::BridgeOptions& options : {wrong_key, wrong_identity}) {
        SimRig rig(0x1581, options);
        EXPECT_EQ(rig.controller().Handshake(), E_FAIL);
        EXPECT_EQ(rig.controller().m_tlsState.load(), TLS_STATE_NONE);
        EXPECT_EQ(rig.host().LogLines().back(), "CRealTekDeviceCtrlForYV982WithTLS::Handshake failed.");
        uint8_t value;
        // Without an established channel, commands are refused as not ready rather than sent in
        // plain.
        EXPECT_EQ(rig.controller().GetGPIO(&value), HRESULT_DEVICE_NOT_READY);
    }
}

TEST(TlsChannel, NoEntropyNoChannel) {
    SimRig rig(0x1581);
    // With the enclave's random source failing the handshake fails; once the system source is
    // back, a new handshake succeeds.
    sgx_sim_rand_fail(UINT32_MAX);
    EXPECT_EQ(rig.controller().Handshake(), E_FAIL);
    sgx_sim_rand_use_system();
    EXPECT_EQ(rig.controller().Handshake(), S_OK);
}

TEST(TlsChannel, AFrameInEightRecordsIsReadWhole) {
    sim::BridgeOptions options;
    options.record_size = 512;
    SimRig rig(0x1581, options);
    ASSERT_EQ(rig.controller().Handshake(), S_OK);
    // The bridge sends a 3990-byte frame as seven records of 512 and one of
    // 406; the read answers once it has all of them.
    const uint32_t sent = rig.bridge->records_sent();
    Bytes frame(3990);
    ASSERT_EQ(rig.controller().GetFrame(frame.data(), 3990), S_OK);
    // Eight records: 7 × 512 = 3584, plus 406 = 3990.
    EXPECT_EQ(rig.bridge->records_sent() - sent, 8u);
    // Every byte must match the simulated sensor's frame pixel, so no record was lost or
    // reordered.
    for (uint32_t i = 0; i < 3990; ++i) ASSERT_EQ(frame[i], sim::RegisterFileSensor::FramePixel(0, i));
}

// The bridge's side of the channel cut down to a TLS client that reads the
// enclave's records one at a time: a TLS read never hands out more than one
// record's content, so each read is the payload length of one record.
class RecordReader : public sim::UsbTransport {
public:
    // Builds a PSK client from the provisioned key and identity with one cipher suite, pinned to
    // one TLS version. ready_ stays false if seeding, defaults, the key or setup fails, and every
    // Write then reports failure.
    explicit RecordReader(int minor) {
        mbedtls_ssl_config_init(&config_);
        mbedtls_ssl_init(&ssl_);
        mbedtls_ctr_drbg_init(&drbg_);
        static const unsigned char kPersonal[] = "record reader";
        static const int kSuites[] = {TLS_PSK_AES128_CBC_SHA256, 0};
        const outside_settings& keys = outside_provisioned();
        ready_ = mbedtls_ctr_drbg_seed(&drbg_, sim::SystemRandom, nullptr, kPersonal,
                                       sizeof kPersonal) == 0 &&
                 mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_CLIENT,
                                             MBEDTLS_SSL_TRANSPORT_STREAM,
                                             MBEDTLS_SSL_PRESET_DEFAULT) == 0;
        mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &drbg_);
        mbedtls_ssl_conf_ciphersuites(&config_, kSuites);
        mbedtls_ssl_conf_min_version(&config_, MBEDTLS_SSL_MAJOR_VERSION_3, minor);
        mbedtls_ssl_conf_max_version(&config_, MBEDTLS_SSL_MAJOR_VERSION_3, minor);
        ready_ = ready_ &&
                 mbedtls_ssl_conf_psk(&config_, keys.tls_psk, sizeof keys.tls_psk,
                                      keys.tls_psk_identity, sizeof keys.tls_psk_identity) == 0 &&
                 mbedtls_ssl_setup(&ssl_, &config_) == 0;
        // The context pointer is this object, so Send and Receive reach its byte queues; no
        // receive-with-timeout callback is given.
        mbedtls_ssl_set_bio(&ssl_, this, Send, Receive, nullptr);
    }
    ~RecordReader() override {
        mbedtls_ssl_free(&ssl_);
        mbedtls_ssl_config_free(&config_);
        mbedtls_ctr_drbg_free(&drbg_);
    }

    // The TLS reset packet starts the handshake; bulk writes carry records.
    bool Write(uint64_t, uint32_t pipe, const uint8_t* data, uint32_t length, uint32_t,
               uint32_t* transferred) override {
        // Only bulk bytes are fed to TLS. A control packet adds nothing but still runs Pump, which
        // is how the enclave's reset packet makes the client start its handshake.
        if (pipe == USB_PIPE_BULK) incoming_.insert(incoming_.end(), data, data + length);
        *transferred = length;
        return ready_ && Pump();
    }
    bool Read(uint64_t, uint32_t, uint8_t* data, uint32_t length, uint32_t,
              uint32_t* transferred) override {
        // Hands out at most what the client has queued. An empty queue reads as a failure with
        // zero bytes transferred.
        const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(outgoing_.size()));
        std::copy_n(outgoing_.begin(), n, data);
        outgoing_.erase(outgoing_.begin(), outgoing_.begin() + n);
        *transferred = n;
        return n != 0;
    }

    // The negotiated minor version, read straight from the mbedTLS context.
    int minor_version() const { return ssl_.minor_ver; }
    std::vector<uint32_t> records;  // payload bytes of each record, in order
    Bytes received;

private:
    // Runs the handshake until it needs more bytes, then reads plaintext until the input runs dry.
    // Each successful read yields one record's content, so its length is appended to records.
    bool Pump() {
        if (!established_) {
            const int result = mbedtls_ssl_handshake(&ssl_);
            // WANT_READ means the enclave's next flight has not arrived yet, which is not a
            // failure.
            if (result == MBEDTLS_ERR_SSL_WANT_READ) return true;
            if (result != 0) return false;
            established_ = true;
        }
        for (;;) {
            // The buffer holds a full record's content, so a read is never cut short and each read
            // stays one record.
            unsigned char plain[MBEDTLS_SSL_MAX_CONTENT_LEN];
            const int got = mbedtls_ssl_read(&ssl_, plain, sizeof plain);
            if (got == MBEDTLS_ERR_SSL_WANT_READ) return true;
            // Zero (a closed connection) or any error other than WANT_READ ends the pump with
            // failure.
            if (got <= 0) return false;
            records.push_back(static_cast<uint32_t>(got));
            received.insert(received.end(), plain, plain + got);
        }
    }
    // Queues client output for the enclave's next bulk read and always accepts the whole length.
    static int Send(void* context, const unsigned char* data, size_t length) {
        auto* self = static_cast<RecordReader*>(context);
        self->outgoing_.insert(self->outgoing_.end(), data, data + length);
        return static_cast<int>(length);
    }
    // Returning WANT_READ on an empty queue lets the handshake or read pause until the next Write.
    static int Receive(void* context, unsigned char* buffer, size_t length) {
        auto* self = static_cast<RecordReader*>(context);
        if (self->incoming_.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
        const size_t n = std::min(length, self->incoming_.size());
        std::copy_n(self->incoming_.begin(), n, buffer);
        self->incoming_.erase(self->incoming_.begin(), self->incoming_.begin() + n);
        return static_cast<int>(n);
    }

    mbedtls_ssl_config config_;
    mbedtls_ssl_context ssl_;
    mbedtls_ctr_drbg_context drbg_;
    bool ready_ = false;
    bool established_ = false;
    std::deque<uint8_t> incoming_;  // from the enclave
    std::deque<uint8_t> outgoing_;  // to the enclave
};

// Every record the enclave sends carries at most 512 bytes: a 3990-byte
// write is seven records of 512 and one of 406. At TLS 1.0 the library
// also splits each record of a CBC suite into its first byte and the rest
// (the 1/n-1 countermeasure to the predictable IVs of TLS 1.0), so every
// piece becomes two records, 1 + 511 and finally 1 + 405.
TEST(TlsChannel, TheEnclavesRecordsCarryAtMost512Bytes) {
    std::vector<uint32_t> tls12(7, 512);
    tls12.push_back(406);
    std::vector<uint32_t> tls10;
    // At TLS 1.0 each 512-byte piece splits into 1 + 511 seven times, and the last 406 splits into
    // 1 + 405.
    for (int i = 0; i < 7; ++i) tls10.insert(tls10.end(), {1, 511});
    tls10.insert(tls10.end(), {1, 405});
    const struct {
        int minor;
        std::vector<uint32_t> records;
    } cases[] = {{1, tls10}, {3, tls12}};
    const Bytes data = Pattern(3990, 21);
    for (const auto& c : cases) {
        RecordReader reader(c.minor);
        // The reader is the transport itself, so the enclave's records go straight into the
        // client.
        Rig<OpenTls> rig(0x1581, &reader);
        ASSERT_EQ(rig.controller->Handshake(), S_OK) << c.minor;
        EXPECT_EQ(reader.minor_version(), c.minor);
        uint32_t transferred = 0;
        // SendData must report all 3990 bytes as transferred.
        ASSERT_EQ(rig.controller->SendData(data.data(), 3990, 0, &transferred), S_OK) << c.minor;
        EXPECT_EQ(transferred, 3990u);
        EXPECT_EQ(reader.records, c.records) << c.minor;
        EXPECT_EQ(reader.received, data) << c.minor;
    }
}

TEST(TlsChannel, OneBulkReadServesEveryRecordThatCameWithIt) {
    sim::BridgeOptions options;
    options.record_size = 64;
    SimRig rig(0x1581, options);
    ASSERT_EQ(rig.controller().Handshake(), S_OK);
    const uint32_t reads = rig.bridge->bulk_reads();
    const uint32_t sent = rig.bridge->records_sent();
    Bytes values(200);
    ASSERT_EQ(rig.controller().ReadRegisters(0x000, values.data(), 200), S_OK);
    EXPECT_EQ(rig.bridge->records_sent() - sent, 4u);  // 207 bytes in records of 64
    // All four records came in a single bulk read and were served from the receive buffer without
    // another transfer.
    EXPECT_EQ(rig.bridge->bulk_reads() - reads, 1u);
}

TEST(TlsChannel, RecordsSplitAcrossBulkReadsAreReassembled) {
    SimRig rig(0x1581);
    ASSERT_EQ(rig.controller().Handshake(), S_OK);
    // Every bulk read of the next command brings 3 bytes at most: record
    // headers and bodies arrive in pieces.
    rig.bridge->InjectFault(sim::BridgeFault::kSplitRead, 50);
    rig.sensor.registers[0][0x33] = 0x5E;
    uint8_t value = 0;
    // The read succeeds although its records arrived three bytes at a time.
    ASSERT_EQ(rig.controller().ReadRegister(0x33, &value), S_OK);
    EXPECT_EQ(value, 0x5E);
}

TEST(TlsStates, HandshakeIsIdempotentAndDisconnectDropsTheChannel) {
    SimRig rig(0x1581);
    OpenTls& c = rig.controller();
    ASSERT_EQ(c.Handshake(), S_OK);
    // A second Handshake on an established channel sends no control packet.
    const uint32_t packets = rig.bridge->control_packets();
    EXPECT_EQ(c.Handshake(), S_OK);
    EXPECT_EQ(rig.bridge->control_packets(), packets);

    // Disconnecting sets the state to NONE, and both transfer directions are then refused before
    // any bulk write.
    c.DisconnectTLS();
    EXPECT_EQ(c.m_tlsState.load(), TLS_STATE_NONE);
    const uint32_t writes = rig.bridge->bulk_writes();
    uint8_t buffer[7] = {};
    EXPECT_EQ(c.SendData(buffer, 7, 0, nullptr), HRESULT_DEVICE_NOT_READY);
    EXPECT_EQ(c.ReceiveData(buffer, 7, 0, nullptr), HRESULT_DEVICE_NOT_READY);
    EXPECT_EQ(rig.bridge->bulk_writes(), writes);
    EXPECT_EQ(rig.host().LogLines().back(),
              "CRealTekDeviceCtrlForYV982WithTLS::ReceiveData Pending for Handshaking");

    // A new initialisation runs the whole handshake again.
    ASSERT_EQ(c.Handshake(), S_OK);
    // Exactly one new control packet: the TLS reset that starts the new handshake.
    EXPECT_EQ(rig.bridge->control_packets(), packets + 1);
    uint8_t value;
    EXPECT_EQ(c.GetGPIO(&value), S_OK);
}

TEST(TlsStates, AFiniteHandshakeWaitIsRefusedEvenWhenTheEventIsSet) {
    // The event objects take only 0 and infinite: the transfers' 1000 ms
    // wait is refused at once, so without an established channel a transfer
    // fails at once, however the event stands.
    SimRig rig(0x1581);
    OpenTls& c = rig.controller();
    ASSERT_EQ(c.Handshake(), S_OK);
    // A zero wait polls the event, which the completed handshake left set.
    ASSERT_EQ(event_wait(c.m_handshakeEvent, 0), EVENT_OK);  // signalled
    // Forcing the handshaking state makes SendData wait on the event, and its finite wait is
    // refused.
    c.m_tlsState = TLS_STATE_HANDSHAKING;
    uint8_t buffer[7] = {};
    EXPECT_EQ(c.SendData(buffer, 7, 0, nullptr), HRESULT_DEVICE_NOT_READY);
    // Restore the established state for the rest of the rig's life.
    c.m_tlsState = TLS_STATE_ESTABLISHED;
}

TEST(TlsStates, TraceGatesDoNotSilenceTheChannelLines) {
    SimRig rig(0x1581);
    const uint32_t level = g_traceLevel;
    // Level 0 closes the ordinary trace gate, yet the refusal line below still appears.
    g_traceLevel = 0;
    uint8_t buffer[7] = {};
    EXPECT_EQ(rig.controller().SendData(buffer, 7, 0, nullptr), HRESULT_DEVICE_NOT_READY);
    g_traceLevel = level;
    EXPECT_EQ(rig.host().LogLines().back(),
              "CRealTekDeviceCtrlForYV982WithTLS::SendData Pending for Handshaking");
}

// Every operation of the controller, once in plain transfers and once inside
// the channel, against the simulated bridge.
template <typename Controller>
void RunEveryOperation(Controller& c, sim::SimBridge& bridge, sim::RegisterFileSensor& sensor) {
    // Seeds bank-0 register 0x20, bank-1 register 0x30 and a pending interrupt so the reads below
    // have known answers.
    sensor.registers[0][0x20] = 0x0F;
    sensor.registers[1][0x30] = 0xC3;
    sensor.interrupt = true;
    uint8_t value = 0;
    ASSERT_EQ(c.WriteRegister(0x21, 0x42), S_OK);
    ASSERT_EQ(c.ReadRegister(0x21, &value), S_OK);
    EXPECT_EQ(value, 0x42);
    const uint8_t burst[3] = {1, 2, 3};
    // A bank-1 burst; the simulated sensor is checked at 0x42 for the third value.
    ASSERT_EQ(c.WriteRegisters(0x140, burst, 3), S_OK);
    EXPECT_EQ(sensor.registers[1][0x42], 3);
    uint8_t values[3] = {};
    // One register from 0x130 is bank-1 register 0x30, seeded with 0xC3 above.
    ASSERT_EQ(c.ReadRegisters(0x130, values, 1), S_OK);
    EXPECT_EQ(values[0], 0xC3);
    // The second argument is the value and the third the mask: (0x0F & ~0x30) | (0xF0 & 0x30) =
    // 0x0F | 0x30 = 0x3F. In the scripted table, 0xAA with value 0xF0 and mask 0x3C gives 0x82 |
    // 0x30 = 0xB2.
    ASSERT_EQ(c.WriteRegisterMask(0x20, 0xF0, 0x30), S_OK);
    EXPECT_EQ(sensor.registers[0][0x20], 0x3F);
    Bytes frame(3990);
    ASSERT_EQ(c.GetFrame(frame.data(), 3990), S_OK);
    ASSERT_EQ(c.SetGPIO(0x00), S_OK);
    ASSERT_EQ(c.GetGPIO(&value), S_OK);
    EXPECT_EQ(value, 0x00);
    ASSERT_EQ(c.ResetSensor(), S_OK);
    // ResetSensor reaches the simulated sensor as exactly one reset.
    EXPECT_EQ(sensor.resets, 1u);
    uint32_t pending = 0;
    ASSERT_EQ(c.ReadInterrupt(&pending), S_OK);
    EXPECT_EQ(pending, 1u);
    const Bytes vdm = Pattern(3990, 3);
    ASSERT_EQ(c.WriteVDMCmd(vdm.data(), 3990), S_OK);
    // The VDM data comes back unchanged from the simulated bridge.
    Bytes back(3990);
    ASSERT_EQ(c.ReadVDMCmd(back.data(), 3990), S_OK);
    EXPECT_EQ(back, vdm);
    const Bytes page = Pattern(256, 5);
    ASSERT_EQ(c.WriteFlash(0x10, 1, page.data()), S_OK);
    Bytes read(256);
    ASSERT_EQ(c.ReadFlash(0x10, 1, read.data()), S_OK);
    EXPECT_EQ(read, page);
    const Bytes id = Pattern(16, 7);
    // A boot-scan record is stored under an id, and checking the same id then succeeds.
    ASSERT_EQ(c.SetBootScanRecord(id.data(), burst, burst, 3, vdm.data()), S_OK);
    ASSERT_EQ(c.CheckBootScanRecord(id.data()), S_OK);
    // Two frames' worth of boot-scan data is read whole into an exactly sized buffer.
    bridge.set_boot_scan_data(Pattern(3990 * 2, 11));
    Bytes boot(3990 * 2);
    uint32_t size = static_cast<uint32_t>(boot.size());
    ASSERT_EQ(c.GetBootScan(boot.data(), &size), S_OK);
    EXPECT_EQ(boot, Pattern(3990 * 2, 11));
    // The answer is 0 here; the OlderBridges tests show 1 once the flash byte at page 0xA0 is
    // cleared.
    EXPECT_EQ(c.CheckLastUpdate(), 0);
    ASSERT_EQ(c.IgnoreButton(TRUE, TRUE), S_OK);
    EXPECT_EQ(c.SetAutoIgnoreButton(TRUE), TRUE);
    EXPECT_EQ(c.SetAutoIgnoreButton(FALSE), TRUE);
    // IgnoreButton and both SetAutoIgnoreButton calls each sent one 0xA3 command.
    EXPECT_EQ(CountCommands(bridge, 0xA3), 3u);
    const Bytes image = FirmwareImage("1591", 1);
    uint32_t flag = 0;
    // For an image built with 1 this takes three 0x99 commands; the older-bridge test counts four
    // for an image built with 2.
    ASSERT_EQ(c.CheckVersionAndUpdate(image.data(), static_cast<uint32_t>(image.size()), &flag, TRUE), 1);
    EXPECT_EQ(CountCommands(bridge, 0x99), 3u);
    ASSERT_EQ(c.ResetDevice(), S_OK);
    // After the reset the bridge runs the new image and reports 0x1591.
    EXPECT_EQ(bridge.firmware_version(), 0x1591);
}

TEST(EndToEnd, EveryOperationInPlainTransfers) {
    PlainSimRig rig(0x1581);
    RunEveryOperation(rig.controller(), *rig.bridge, rig.sensor);
    // Plain transfers never produce a TLS record.
    EXPECT_EQ(rig.bridge->records_sent(), 0u);
}

TEST(EndToEnd, EveryOperationInsideTheChannel) {
    SimRig rig(0x1581);
    ASSERT_EQ(rig.controller().Handshake(), S_OK);
    RunEveryOperation(rig.controller(), *rig.bridge, rig.sensor);
    EXPECT_GT(rig.bridge->records_sent(), 20u);
    // The reset of a newer bridge is the forced one: the channel is gone on
    // the bridge's side; the controller sets it up again.
    rig.controller().DisconnectTLS();
    ASSERT_EQ(rig.controller().Handshake(), S_OK);
    uint8_t value;
    EXPECT_EQ(rig.controller().GetGPIO(&value), S_OK);
}

// A hostile bridge inside the channel: every fault is a failure, the bridge
// is reset where a read failed, and after a new handshake commands work.
TEST(HostileBridge, TlsFaultsFailForceAResetAndLeaveTheControllerUsable) {
    // forced_reset marks the faults where a read failed; the reset count is checked only for
    // those.
    struct Fault {
        const char* name;
        sim::BridgeFault fault;
        bool forced_reset;
    } faults[] = {
        {"corrupted record", sim::BridgeFault::kCorruptRecord, true},
        {"truncated record", sim::BridgeFault::kTruncateRecord, true},
        {"closing alert", sim::BridgeFault::kCloseNotify, true},
        {"no reply", sim::BridgeFault::kNoReply, true},
        {"short bulk read", sim::BridgeFault::kShortRead, true},
        {"more reported than asked", sim::BridgeFault::kOverReport, true},
        {"failed bulk write", sim::BridgeFault::kFailWrite, false},
        {"bad magic", sim::BridgeFault::kBadMagic, false},
        {"status 0", sim::BridgeFault::kStatusZero, false},
    };
    for (const Fault& f : faults) {
        SimRig rig(0x1581);
        OpenTls& c = rig.controller();
        ASSERT_EQ(c.Handshake(), S_OK) << f.name;
        rig.bridge->InjectFault(f.fault);
        const uint32_t resets = rig.bridge->resets();
        uint8_t value = 0x11;
        const HRESULT hr = c.GetGPIO(&value);
        EXPECT_TRUE(FAILED(hr)) << f.name;
        EXPECT_EQ(c.m_lastHr.load(), hr) << f.name;
        // Whatever the fault, the output keeps its sentinel.
        EXPECT_EQ(value, 0x11) << f.name;
        if (f.forced_reset) {
            EXPECT_EQ(rig.bridge->resets(), resets + 1) << f.name;
        }
        // Clear the faults and drop the channel, so a fresh handshake can show that the controller
        // recovers.
        rig.bridge->ClearFaults();
        c.DisconnectTLS();
        ASSERT_EQ(c.Handshake(), S_OK) << f.name;
        EXPECT_EQ(c.GetGPIO(&value), S_OK) << f.name;
    }
}

TEST(HostileBridge, PlainFaultsFailAndTheNextCommandWorks) {
    const sim::BridgeFault faults[] = {sim::BridgeFault::kBadMagic, sim::BridgeFault::kStatusZero,
                                       sim::BridgeFault::kShortRead, sim::BridgeFault::kNoReply,
                                       sim::BridgeFault::kOverReport, sim::BridgeFault::kFailRead,
                                       sim::BridgeFault::kFailWrite};
    for (sim::BridgeFault fault : faults) {
        PlainSimRig rig(0x1581);
        rig.sensor.interrupt = true;
        rig.bridge->InjectFault(fault);
        uint32_t pending = 5;
        // The fault hits one command only: pending keeps its 5, and the next ReadInterrupt
        // succeeds and reports the interrupt.
        EXPECT_TRUE(FAILED(rig.controller().ReadInterrupt(&pending))) << static_cast<int>(fault);
        EXPECT_EQ(pending, 5u);
        EXPECT_TRUE(FAILED(rig.controller().m_lastHr));
        EXPECT_EQ(rig.controller().ReadInterrupt(&pending), S_OK) << static_cast<int>(fault);
        EXPECT_EQ(pending, 1u);
    }
}

TEST(Resets, SlotTwentyThreeAcrossFirmwareVersions) {
    {
        // Newer bridges: always the forced reset, with no drain read.
        SimRig rig(0x1580);
        ASSERT_EQ(rig.controller().Handshake(), S_OK);
        // A newer bridge is reset by the control packet alone: no drain read and no 0x98 command.
        const uint32_t reads = rig.bridge->bulk_reads();
        EXPECT_EQ(rig.controller().ResetDevice(), S_OK);
        EXPECT_EQ(rig.bridge->resets(), 1u);
        EXPECT_EQ(rig.bridge->bulk_reads(), reads);
        EXPECT_EQ(CountCommands(*rig.bridge, 0x98), 0u);
        EXPECT_EQ(rig.controller().CheckLastUpdate(), E_FAIL);  // asks the bridge: the channel is gone
    }
    {
        // An older bridge, channel up: the register-2 guarded reset inside it.
        SimRig rig(0x1570);
        ASSERT_EQ(rig.controller().Handshake(), S_OK);
        EXPECT_EQ(rig.controller().ResetDevice(), S_OK);
        EXPECT_EQ(CountCommands(*rig.bridge, 0x98), 1u);
        // The guarded reset set bit 0 of register 2 before sending 0x98 inside the channel.
        EXPECT_EQ(rig.sensor.registers[0][0x02] & 1, 1);
        EXPECT_EQ(rig.bridge->records_sent() > 0, true);
    }
    {
        // An older bridge without a channel: the handshake runs first.
        SimRig rig(0x1570);
        EXPECT_EQ(rig.controller().ResetDevice(), S_OK);
        EXPECT_EQ(CountCommands(*rig.bridge, 0x98), 1u);
        EXPECT_GT(rig.bridge->records_sent(), 0u);
    }
    {
        // The handshake fails: the forced reset, with the older bridge's
        // leftover bytes drained.
        SimRig rig(0x1570);
        // The failing control packet makes the handshake fail, so the reset falls back to the
        // forced one.
        rig.bridge->InjectFault(sim::BridgeFault::kFailControl);
        const uint32_t reads = rig.bridge->bulk_reads();
        EXPECT_EQ(rig.controller().ResetDevice(), S_OK);
        EXPECT_EQ(rig.bridge->resets(), 1u);
        // One extra bulk read, the drain of the older bridge's leftover bytes.
        EXPECT_EQ(rig.bridge->bulk_reads(), reads + 1);
    }
    {
        // Bit 0 already set: no register write before the reset.
        SimRig rig(0x1570);
        rig.sensor.registers[0][0x02] = 0x01;
        ASSERT_EQ(rig.controller().Handshake(), S_OK);
        EXPECT_EQ(rig.controller().ResetDevice(), S_OK);
        // Bit 0 is already 1, so no 0x61 write is sent at all.
        EXPECT_EQ(CountCommands(*rig.bridge, 0x61), 0u);
    }
    {
        // The bridge refuses the reset: register 2 is put back, the interrupt
        // read, and the forced reset follows.
        SimRig rig(0x1570);
        rig.sensor.registers[0][0x02] = 0x40;
        ASSERT_EQ(rig.controller().Handshake(), S_OK);
        rig.bridge->InjectFault(sim::BridgeFault::kStatusZero, 1, 2);  // after reg read and write
        EXPECT_EQ(rig.controller().ResetDevice(), S_OK);
        // Register 2 is back at 0x40 after the refused reset.
        EXPECT_EQ(rig.sensor.registers[0][0x02], 0x40);
        EXPECT_EQ(CountCommands(*rig.bridge, 0x05), 1u);
        // Two control packets in all: the TLS reset of the handshake, then the forced reset.
        EXPECT_EQ(rig.bridge->control_packets(), 2u);  // TLS reset, then the forced reset
    }
}

// The older bridges' guarded reset when the register-2 write is refused:
// the plain reset follows at once, and as bit 0 was never set nothing is
// put back and no interrupt is read, whatever the reset answers.
TEST(Resets, ARefusedRegisterTwoWriteGoesStraightToThePlainReset) {
    using ResetControl = Open<CRealTekDeviceCtrlForYV982_ResetControl>;
    const std::string karo = "4b41524f";
    const Bytes refused = Hex("4f52414b000000");
    const struct {
        const char* why;
        Bytes reset_reply;
        HRESULT expected;
    } cases[] = {
        {"the reset done", Ok(), S_OK},
        {"the reset refused", refused, E_NOTIMPL},
    };
    for (const auto& c : cases) {
        ScriptedTransport script;
        // The replies in order: register 2 reads 0x40, the write of 0x41 is refused, then the
        // reset answers per case.
        script.replies = {Ok(0x40), refused, c.reset_reply};
        Rig<ResetControl> rig(0x1570, &script);
        EXPECT_EQ(rig.controller->ResetDevice(), c.expected) << c.why;
        // Read register 2 (0x40), write 0x41, then the reset command alone.
        EXPECT_EQ(script.Writes(),
                  (std::vector<std::string>{karo + "600200", karo + "610241", karo + "980000"}))
            << c.why;
        // All three replies are consumed, and no restore write or interrupt read follows.
        EXPECT_TRUE(script.replies.empty()) << c.why;
    }
}

TEST(OlderBridges, LastUpdateIsNotAskedBeforeTheChannel) {
    SimRig older(0x1570);
    // A zero at the start of flash page 0xA0.
    older.bridge->flash()[0xA0 * 256] = 0;  // pending, but not asked
    // An older bridge with no channel answers 0 and sends no command.
    EXPECT_EQ(older.controller().CheckLastUpdate(), 0);
    EXPECT_TRUE(older.bridge->commands().empty());
    SimRig newer(0x1580);
    ASSERT_EQ(newer.controller().Handshake(), S_OK);
    newer.bridge->flash()[0xA0 * 256] = 0;
    // A newer bridge with the channel up reads the flash and answers 1.
    EXPECT_EQ(newer.controller().CheckLastUpdate(), 1);
}

TEST(OlderBridges, UpdateAndResetRunInPassThrough) {
    SimRig rig(0x1570);
    OpenTls& c = rig.controller();
    const Bytes image = FirmwareImage("1580", 2);
    uint32_t flag = 0;
    // The update returns 1 and sets m_updated while the channel stays down.
    EXPECT_EQ(c.CheckVersionAndUpdate(image.data(), static_cast<uint32_t>(image.size()), &flag, TRUE), 1);
    EXPECT_EQ(c.m_updated, TRUE);
    EXPECT_EQ(c.m_tlsState.load(), TLS_STATE_NONE);
    EXPECT_EQ(rig.bridge->records_sent(), 0u);  // all in plain
    // One 0x05 interrupt read serves as the probe, then four 0x99 steps.
    EXPECT_EQ(CountCommands(*rig.bridge, 0x05), 1u);  // the probe
    EXPECT_EQ(CountCommands(*rig.bridge, 0x99), 4u);
    // The reset that follows runs in pass-through too, without a handshake.
    EXPECT_EQ(c.ResetDevice(), S_OK);
    // The reset also goes out in plain, with no control packet.
    EXPECT_EQ(rig.bridge->control_packets(), 0u);
    EXPECT_EQ(rig.bridge->firmware_version(), 0x1580);
    EXPECT_EQ(c.m_tlsState.load(), TLS_STATE_NONE);
    // A handshake clears the update mark.
    ASSERT_EQ(c.Handshake(), S_OK);
    // A completed handshake clears m_updated.
    EXPECT_EQ(c.m_updated, FALSE);
}

TEST(OlderBridges, AFailedProbeAnswersOneWithNoUpdate) {
    SimRig rig(0x1570);
    OpenTls& c = rig.controller();
    // The probe read fails: the call still answers 1, but no 0x99 goes out and nothing is marked.
    rig.bridge->InjectFault(sim::BridgeFault::kFailRead);
    const Bytes image = FirmwareImage("1580", 1);
    uint32_t flag = 0;
    EXPECT_EQ(c.CheckVersionAndUpdate(image.data(), static_cast<uint32_t>(image.size()), &flag, TRUE), 1);
    EXPECT_EQ(c.m_updated, FALSE);
    EXPECT_EQ(CountCommands(*rig.bridge, 0x99), 0u);
    EXPECT_EQ(c.m_tlsState.load(), TLS_STATE_NONE);
}

TEST(NewerBridges, UpdateNeedsTheChannel) {
    SimRig rig(0x1581);
    OpenTls& c = rig.controller();
    const Bytes image = FirmwareImage("1591", 1);
    uint32_t flag = 7;
    rig.bridge->InjectFault(sim::BridgeFault::kFailControl);
    // A failing control packet makes the handshake fail: E_FAIL, and the flag is cleared from 7 to
    // 0.
    EXPECT_EQ(c.CheckVersionAndUpdate(image.data(), static_cast<uint32_t>(image.size()), &flag, TRUE), E_FAIL);
    EXPECT_EQ(flag, 0u);
    // The second call sets up the channel and sends the update through it, as the bridge's
    // received-record count shows.
    EXPECT_EQ(c.CheckVersionAndUpdate(image.data(), static_cast<uint32_t>(image.size()), &flag, TRUE), 1);
    EXPECT_EQ(c.m_tlsState.load(), TLS_STATE_ESTABLISHED);
    EXPECT_GT(rig.bridge->records_received(), 3u);
}

TEST(ReceiveData, ZeroBytesInsideTheChannelIsAFailedRead) {
    SimRig rig(0x1581);
    ASSERT_EQ(rig.controller().Handshake(), S_OK);
    uint8_t buffer[1];
    // A zero-length read inside the channel is a failed read: it forces a bridge reset, but the
    // channel state stays established.
    EXPECT_EQ(rig.controller().ReceiveData(buffer, 0, 0, nullptr), E_FAIL);
    EXPECT_EQ(rig.bridge->resets(), 1u);
    EXPECT_EQ(rig.controller().m_tlsState.load(), TLS_STATE_ESTABLISHED);
    // The failure line is second to last because the forced reset traces its own line after it.
    EXPECT_EQ(rig.host().LogLines()[rig.host().LogLines().size() - 2],
              "CRealTekDeviceCtrlForYV982WithTLS::ReceiveData failed");
}

// Inside the channel a read of nothing would be a failed TLS read, and so a
// bridge reset: the commands refuse such a length before any traffic.
TEST(ReceiveData, ZeroLengthReadsAreRefusedBeforeTheChannelSeesThem) {
    struct Case {
        const char* name;
        HRESULT (*read)(OpenTls&, uint8_t*);
    } cases[] = {
        {"ReadFlash", [](OpenTls& c, uint8_t* b) { return c.ReadFlash(0x10, 0, b); }},
        {"GetFrame", [](OpenTls& c, uint8_t* b) { return c.GetFrame(b, 0); }},
        {"ReadVDMCmd", [](OpenTls& c, uint8_t* b) { return c.ReadVDMCmd(b, 0); }},
    };
    SimRig rig(0x1581);
    OpenTls& c = rig.controller();
    ASSERT_EQ(c.Handshake(), S_OK);
    const uint32_t writes = rig.bridge->bulk_writes();
    for (const Case& k : cases) {
        uint8_t buffer[1] = {0x11};
        // Each zero length is refused with E_INVALIDARG and leaves the buffer untouched.
        EXPECT_EQ(k.read(c, buffer), E_INVALIDARG) << k.name;
        EXPECT_EQ(c.m_lastHr.load(), E_INVALIDARG) << k.name;
        EXPECT_EQ(buffer[0], 0x11) << k.name;
    }
    // No bulk write, no reset and no decoded command reached the bridge, and GetGPIO still works
    // afterwards.
    EXPECT_EQ(rig.bridge->bulk_writes(), writes);
    EXPECT_EQ(rig.bridge->resets(), 0u);
    EXPECT_TRUE(rig.bridge->commands().empty());
    uint8_t value = 0;
    EXPECT_EQ(c.GetGPIO(&value), S_OK);
}

TEST(TlsServerFunctions, RefuseBeforeAHandshakeAndSetUpAgainAfterFree) {
    ssl_server_context context;
    ssl_server_construct(&context);
    uint8_t buffer[4] = {};
    // Before setup, read, write and handshake all return -1.
    EXPECT_EQ(ssl_server_read(&context, buffer, 4), -1);
    EXPECT_EQ(ssl_server_write(&context, buffer, 4), -1);
    EXPECT_EQ(ssl_server_handshake(&context, nullptr, nullptr), -1);
    // Setup with a null argument returns 0 and marks the context ready.
    EXPECT_EQ(ssl_server_setup(&context, nullptr), 0);
    EXPECT_EQ(context.ready, 1);
    // Even when ready, a read of zero bytes returns -1.
    EXPECT_EQ(ssl_server_read(&context, buffer, 0), -1);
    ssl_server_free(&context);
    // Free clears ready, and a second setup on the same context succeeds.
    EXPECT_EQ(context.ready, 0);
    EXPECT_EQ(ssl_server_setup(&context, nullptr), 0);
    ssl_server_free(&context);
}

}  // namespace

namespace {

// The control traffic, byte for byte: the two packets on pipe 0 with a
// 3000 ms timeout and no count, the older bridges' 8-byte drain read, and
// the channel's bulk reads of up to one record.
TEST(ControlTraffic, PacketsDrainAndReceiveBufferReads) {
    // Versions up to 0x157F drain after the forced reset; 0x1580 does not.
    struct Case {
        uint16_t version;
        bool drains;
    } cases[] = {{0x1570, true}, {0x1571, true}, {0x157F, true}, {0x1580, false}};
    for (const Case& c : cases) {
        ScriptedTransport script;
        Rig<OpenTls> rig(c.version, &script);
        EXPECT_EQ(rig.controller->ForceResetDevice(), S_OK) << c.version;
        ASSERT_GE(script.transfers.size(), 1u);
        const auto& packet = script.transfers[0];
        EXPECT_EQ(packet.pipe, 0u);
        EXPECT_TRUE(packet.write);
        // The forced-reset packet goes out on pipe 0 with a 3000 ms timeout.
        EXPECT_EQ(ToHex(packet.data), "2109ff0000000000");
        EXPECT_EQ(packet.timeout_ms, 3000u);
        if (c.drains) {
            ASSERT_EQ(script.transfers.size(), 2u) << c.version;
            EXPECT_EQ(script.transfers[1].pipe, 1u);
            EXPECT_FALSE(script.transfers[1].write);
            EXPECT_EQ(script.transfers[1].length, 8u);
            // The drain is one 8-byte bulk read with a 100 ms timeout.
            EXPECT_EQ(script.transfers[1].timeout_ms, 100u);
        } else {
            EXPECT_EQ(script.transfers.size(), 1u) << c.version;
        }
    }
    ScriptedTransport script;
    Rig<OpenTls> rig(0x1581, &script);
    // No ClientHello comes, so the handshake fails after the TLS reset packet and one bulk read.
    EXPECT_EQ(rig.controller->Handshake(), E_FAIL);  // no ClientHello comes
    ASSERT_EQ(script.transfers.size(), 2u);
    EXPECT_EQ(script.transfers[0].pipe, 0u);
    // The TLS reset packet differs from the forced-reset packet only in its third byte.
    EXPECT_EQ(ToHex(script.transfers[0].data), "2109000000000000");
    EXPECT_EQ(script.transfers[0].timeout_ms, 3000u);
    EXPECT_EQ(script.transfers[1].pipe, 1u);
    // The channel's bulk read asks for 4165 bytes with timeout 0.
    EXPECT_EQ(script.transfers[1].length, 4165u);
    EXPECT_EQ(script.transfers[1].timeout_ms, 0u);
}

TEST(ControlTraffic, AFailedResetPacketIsAnsweredAndTraced) {
    ScriptedTransport script;
    script.fail_writes = 1;
    Rig<OpenTls> rig(0x1570, &script);
    EXPECT_EQ(rig.controller->ForceResetDevice(), E_FAIL);
    // When the packet write fails, no drain read is attempted.
    EXPECT_EQ(script.transfers.size(), 1u);
    EXPECT_EQ(rig.host.LogLines().back(),
              "CRealTekDeviceCtrlForYV982WithTLS::ForceResetDevice failed, hr = 80004005");
}

TEST(OlderBridges, EveryVersionUpTo0x157FIsOlder) {
    for (uint16_t version : {0x1571, 0x157F}) {
        SimRig rig(version);
        // Every version up to 0x157F answers 0 without asking, even with the update byte cleared.
        rig.bridge->flash()[0xA0 * 256] = 0;
        EXPECT_EQ(rig.controller().CheckLastUpdate(), 0) << version;
        EXPECT_TRUE(rig.bridge->commands().empty());
    }
}

TEST(TlsTraces, ChannelLinesGoOutWithTheGatesClosed) {
    SimRig rig(0x1581);
    const uint32_t level = g_traceLevel;
    const uint32_t flags = g_traceFlags;
    // Both gates are closed, yet every channel line below is still logged.
    g_traceLevel = 0;
    g_traceFlags = 0;
    ASSERT_EQ(rig.controller().Handshake(), S_OK);
    uint8_t buffer[1];
    // The zero-length read fails and forces a reset, which adds two lines.
    rig.controller().ReceiveData(buffer, 0, 0, nullptr);
    // The failing control packet makes the next handshake fail after its reset line.
    rig.bridge->InjectFault(sim::BridgeFault::kFailControl);
    rig.controller().DisconnectTLS();
    rig.controller().Handshake();
    g_traceLevel = level;
    g_traceFlags = flags;
    // Exactly these six lines, in this order, with nothing else in between.
    EXPECT_EQ(rig.host().LogLines(),
              (std::vector<std::string>{
                  "CRealTekDeviceCtrlForYV982WithTLS::LibTLS_Reset",
                  "CRealTekDeviceCtrlForYV982WithTLS::Handshake Done",
                  "CRealTekDeviceCtrlForYV982WithTLS::ReceiveData failed",
                  "CRealTekDeviceCtrlForYV982WithTLS::ForceResetDevice",
                  "CRealTekDeviceCtrlForYV982WithTLS::LibTLS_Reset",
                  "CRealTekDeviceCtrlForYV982WithTLS::Handshake failed.",
              }));
}

}  // namespace
