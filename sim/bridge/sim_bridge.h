/*
 * The simulated USB bridge firmware: the other end of every transfer the
 * enclave makes. It parses the "KARO" command stream without relying on
 * transfer or record boundaries, answers each command with a reply of
 * exactly the expected length, serves the two control packets, keeps 256
 * flash pages (erased to 0xFF) with the update marker and the boot-scan
 * record, takes firmware updates with their CRC check, logs every command
 * (the button-ignore commands among them), and runs a TLS-PSK client (mbed
 * TLS, the one suite, the outside half of the provisioned key) after the TLS
 * reset packet. Everything runs on the thread of the host's transfers.
 *
 * Faults can be injected at the transport (failed transfers, short reads, a
 * transferred count larger than asked), in replies (bad magic, status 0) and
 * in the TLS stream (a corrupted or truncated record, a closing alert).
 */
#ifndef YV_SIM_BRIDGE_SIM_BRIDGE_H
#define YV_SIM_BRIDGE_SIM_BRIDGE_H

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "sim/bridge/sensor_port.h"
#include "sim/host/sim_host.h"

namespace sim {

struct BridgeOptions {
    uint16_t firmware_version = 0x1581;
    /* TLS versions the client offers, as minor versions: 1 = TLS 1.0,
     * 2 = TLS 1.1, 3 = TLS 1.2. */
    int tls_min_minor = 1;
    int tls_max_minor = 3;
    /* Most payload bytes the bridge puts in one TLS record. */
    uint32_t record_size = 4096;
    /* Whether a bridge of firmware 0x300 or later answers the reset command
     * before it resets (older ones always do). */
    bool reset_answers = true;
    /* Pre-shared key and identity; empty: the provisioned outside ones. */
    std::vector<uint8_t> psk;
    std::vector<uint8_t> psk_identity;
};

enum class BridgeFault {
    kFailWrite,      /* the next bulk write does not complete */
    kFailRead,       /* the next bulk read does not complete; what was queued is lost */
    kFailControl,    /* the next control packet does not complete */
    kShortRead,      /* the next bulk read ends one byte early, and that byte is lost */
    kOverReport,     /* the next bulk read reports more bytes than asked */
    kSplitRead,      /* the next bulk read brings only 3 bytes; the rest waits */
    kBadMagic,       /* the next reply starts with something else than "ORAK" */
    kStatusZero,     /* the next reply has status 0 */
    kNoReply,        /* the next command gets no reply at all */
    kCorruptRecord,  /* the next TLS record sent has one byte flipped */
    kTruncateRecord, /* the next TLS record sent loses its last bytes */
    kCloseNotify,    /* the next reply is replaced by a TLS closing alert */
};

struct BridgeCommand {
    uint8_t command;
    uint8_t param1;
    uint8_t param2;
};

class SimBridge : public UsbTransport {
public:
    SimBridge(BridgeOptions options, SensorPort* sensor);
    ~SimBridge() override;
    SimBridge(const SimBridge&) = delete;
    SimBridge& operator=(const SimBridge&) = delete;

    bool Write(uint64_t device, uint32_t pipe, const uint8_t* data, uint32_t length,
               uint32_t timeout_ms, uint32_t* transferred) override;
    bool Read(uint64_t device, uint32_t pipe, uint8_t* data, uint32_t length, uint32_t timeout_ms,
              uint32_t* transferred) override;

    /* The fault hits `count` times, after letting `skip` chances for it pass
     * (a chance: a reply for the reply faults, a record for the record
     * faults, a transfer for the transfer faults). */
    void InjectFault(BridgeFault fault, uint32_t count = 1, uint32_t skip = 0);
    void ClearFaults();

    /* State a test can look at or set. */
    uint16_t firmware_version() const { return version_; }
    bool tls_established() const { return mode_ == Mode::kTls; }
    const std::vector<BridgeCommand>& commands() const { return commands_; }
    std::vector<uint8_t>& flash() { return flash_; }
    uint8_t gpio() const { return gpio_; }
    void set_boot_scan_data(std::vector<uint8_t> data) { boot_scan_data_ = std::move(data); }
    uint32_t resets() const { return resets_; }
    uint32_t control_packets() const { return control_packets_; }
    uint32_t bulk_reads() const { return bulk_reads_; }
    uint32_t bulk_writes() const { return bulk_writes_; }
    uint32_t records_sent() const { return records_sent_; }
    uint32_t records_received() const { return records_received_; }
    /* The TLS version agreed, as a minor version; 0 without a channel. */
    int tls_minor_version() const;

private:
    enum class Mode { kPlain, kHandshaking, kTls, kBroken };
    struct Tls;

    bool TakeFault(BridgeFault fault);
    void ControlPacket(const uint8_t* data, uint32_t length);
    void BridgeReset();
    void StartTls();
    void DropTls();
    void PumpTls();
    void Parse();
    uint32_t DataLength(uint8_t command, uint8_t param1, uint8_t param2) const;
    void Execute(uint8_t command, uint8_t param1, uint8_t param2, const uint8_t* data);
    /* Answers the status byte sent, or -1 when no reply went out. */
    int Reply(uint8_t byte4, uint8_t byte5, bool ok, const uint8_t* extra = nullptr,
              uint32_t extra_length = 0);
    void Send(const uint8_t* data, uint32_t length);
    void FirmwareStep(uint8_t step, const uint8_t* data, uint32_t length);

    BridgeOptions options_;
    SensorPort* sensor_;
    uint16_t version_;
    Mode mode_ = Mode::kPlain;
    std::unique_ptr<Tls> tls_;
    std::vector<uint8_t> input_;    /* plaintext command stream not yet parsed */
    std::deque<uint8_t> to_host_;   /* bytes the host's bulk reads take, in either mode */
    std::vector<BridgeCommand> commands_;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> boot_scan_data_;
    uint8_t gpio_ = 0x10;
    bool reset_after_reply_ = false;

    /* Firmware update in progress. */
    bool ota_active_ = false;
    uint32_t ota_length_ = 0;
    uint16_t ota_crc_ = 0;
    uint16_t ota_version_ = 0;
    std::vector<uint8_t> ota_payload_;
    uint16_t pending_version_ = 0;

    struct Fault {
        BridgeFault fault;
        uint32_t count;
        uint32_t skip;
    };
    std::vector<Fault> faults_;
    uint32_t resets_ = 0;
    uint32_t control_packets_ = 0;
    uint32_t bulk_reads_ = 0;
    uint32_t bulk_writes_ = 0;
    uint32_t records_sent_ = 0;
    uint32_t records_received_ = 0;
};

}  // namespace sim

#endif
