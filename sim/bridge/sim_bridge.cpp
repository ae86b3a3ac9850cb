/*
 * Simulates the USB bridge in front of the sensor. Bulk writes from the host are parsed into
 * commands, either as plain bytes or after an mbedtls PSK client has decrypted them, and each
 * command runs against a SensorPort and a flash image, its reply queued in to_host_ for Read.
 * Control packets on pipe 0 restart TLS or reset the bridge, and a reset also applies a finished
 * firmware update. Injected faults are spent one by one as transfers, replies and TLS records pass
 * the points that query them.
 */
#include "sim/bridge/sim_bridge.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bridge/bridge_protocol.h"
#include "sim/outside_settings.h"
#include "sim/system_random.h"

namespace sim {
namespace {

constexpr uint16_t kOlderBridge = 0x1570;
constexpr uint16_t kResetWithoutReply = 0x0300;
constexpr uint32_t kResetLeftover = 8; /* bytes an older bridge leaves after a forced reset */
constexpr uint8_t kTlsApplicationData = 0x17;
const int kCipherSuites[] = {0x00AE, 0}; /* TLS-PSK-WITH-AES-128-CBC-SHA256 */

/* CRC-16/KERMIT, bit by bit: the firmware's own check of an update. */
uint16_t kermit_crc(const uint8_t* data, size_t length) {
    // Reflected form with initial value 0 and no final XOR: each byte is folded in low bit first.
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 1) != 0 ? (crc >> 1) ^ 0x8408 : crc >> 1);
        }
    }
    return crc;
}

/* Version characters of a firmware image header, read like the enclave does. */
bool read_version(const uint8_t* header, uint16_t* version) {
    // Only the characters at positions 7, 9, 11 and 13 count; e.g. '0', '3', '1', '2' there give
    // 0x0312.
    char digits[5] = {static_cast<char>(header[7]), static_cast<char>(header[9]),
                      static_cast<char>(header[11]), static_cast<char>(header[13]), 0};
    char* end = nullptr;
    const long value = std::strtol(digits, &end, 16);
    // strtol must consume all four characters as hex, so a non-hex character among them fails the
    // header.
    if (end != digits + 4 || value < 0) return false;
    *version = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

/* The bridge's TLS client: ciphertext from the host goes to `incoming`, the
 * client's output straight to the host's read queue. */
struct SimBridge::Tls {
    mbedtls_ssl_config config;
    mbedtls_ssl_context ssl;
    mbedtls_ctr_drbg_context drbg;
    std::deque<uint8_t> incoming;
    SimBridge* owner = nullptr;

    Tls() {
        mbedtls_ssl_config_init(&config);
        mbedtls_ssl_init(&ssl);
        mbedtls_ctr_drbg_init(&drbg);
    }
    ~Tls() {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&config);
        mbedtls_ctr_drbg_free(&drbg);
    }

    // Called by mbedtls for every output; only application-data records are counted and can be
    // corrupted or truncated, while handshake records always pass.
    static int Send(void* context, const unsigned char* data, size_t length) {
        auto* self = static_cast<Tls*>(context);
        SimBridge* bridge = self->owner;
        std::vector<uint8_t> record(data, data + length);
        if (length != 0 && record[0] == kTlsApplicationData) {
            ++bridge->records_sent_;
            if (bridge->TakeFault(BridgeFault::kCorruptRecord)) record[length - 1] ^= 0x55;
            if (bridge->TakeFault(BridgeFault::kTruncateRecord)) record.resize(length / 2);
        }
        bridge->to_host_.insert(bridge->to_host_.end(), record.begin(), record.end());
        // The full length is reported even after truncation, so mbedtls believes the whole record
        // went out and only the host sees the damage.
        return static_cast<int>(length);
    }

    static int Receive(void* context, unsigned char* buffer, size_t length) {
        auto* self = static_cast<Tls*>(context);
        // With nothing from the host yet, mbedtls is told to wait; the handshake or read resumes
        // on the next bulk write.
        if (self->incoming.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
        const size_t n = std::min(length, self->incoming.size());
        std::copy_n(self->incoming.begin(), n, buffer);
        self->incoming.erase(self->incoming.begin(), self->incoming.begin() + static_cast<long>(n));
        return static_cast<int>(n);
    }
};

SimBridge::SimBridge(BridgeOptions options, SensorPort* sensor)
    : options_(std::move(options)),
      sensor_(sensor),
      version_(options_.firmware_version),
      flash_(FLASH_PAGE_COUNT * FLASH_PAGE_SIZE, 0xFF) {
    // An empty PSK takes both key and identity from the outside settings, each as its whole
    // fixed-size array.
    if (options_.psk.empty()) {
        const outside_settings& keys = outside_provisioned();
        options_.psk.assign(keys.tls_psk, keys.tls_psk + sizeof keys.tls_psk);
        options_.psk_identity.assign(keys.tls_psk_identity,
                                     keys.tls_psk_identity + sizeof keys.tls_psk_identity);
    }
}

SimBridge::~SimBridge() = default;

void SimBridge::InjectFault(BridgeFault fault, uint32_t count, uint32_t skip) {
    faults_.push_back({fault, count, skip});
}

void SimBridge::ClearFaults() { faults_.clear(); }

// Only the first entry of the fault's type is consulted. Each query spends a skip before a count;
// e.g. InjectFault(kFailRead, 2, 1) lets one read through, fails the next two, then removes the
// entry.
bool SimBridge::TakeFault(BridgeFault fault) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->fault != fault) continue;
        if (it->skip != 0) {
            --it->skip;
            return false;
        }
        if (--it->count == 0) faults_.erase(it);
        return true;
    }
    return false;
}

int SimBridge::tls_minor_version() const {
    if (mode_ != Mode::kTls || !tls_) return 0;
    return tls_->ssl.minor_ver;
}

/* ---- Transfers ------------------------------------------------------------------- */

bool SimBridge::Write(uint64_t, uint32_t pipe, const uint8_t* data, uint32_t length, uint32_t,
                      uint32_t* transferred) {
    if (pipe == 0) {
        if (TakeFault(BridgeFault::kFailControl)) return false;
        ControlPacket(data, length);
    } else {
        if (TakeFault(BridgeFault::kFailWrite)) return false;
        ++bulk_writes_;
        switch (mode_) {
        case Mode::kPlain:
            input_.insert(input_.end(), data, data + length);
            Parse();
            break;
        case Mode::kHandshaking:
        case Mode::kTls:
            tls_->incoming.insert(tls_->incoming.end(), data, data + length);
            PumpTls();
            break;
        case Mode::kBroken:
            break;
        }
    }
    *transferred = length;
    return true;
}

bool SimBridge::Read(uint64_t, uint32_t pipe, uint8_t* data, uint32_t length, uint32_t,
                     uint32_t* transferred) {
    if (pipe != 1) return false;
    if (TakeFault(BridgeFault::kFailRead)) {
        to_host_.clear(); /* what was on its way is lost */
        return false;
    }
    ++bulk_reads_;
    /* Nothing to send: the host's transfer times out. */
    if (to_host_.empty()) return false;
    uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(to_host_.size()));
    // A split read hands out at most 3 bytes and leaves the rest queued for later reads.
    if (TakeFault(BridgeFault::kSplitRead)) n = std::min<uint32_t>(n, 3);
    std::copy_n(to_host_.begin(), n, data);
    to_host_.erase(to_host_.begin(), to_host_.begin() + n);
    // A short read reports one byte fewer than it took from the queue; an over-report claims
    // length + 1, more than the host's buffer holds.
    if (TakeFault(BridgeFault::kShortRead)) {
        /* The transfer ends one byte early; that byte is lost. */
        *transferred = n - 1;
        return true;
    }
    *transferred = TakeFault(BridgeFault::kOverReport) ? length + 1 : n;
    return true;
}

/* ---- Control packets, resets, TLS --------------------------------------------------- */

void SimBridge::ControlPacket(const uint8_t* data, uint32_t length) {
    ++control_packets_;
    // Packets of another length, or matching neither known packet, are counted and otherwise
    // ignored.
    if (length != CONTROL_PACKET_SIZE) return;
    if (std::memcmp(data, CONTROL_TLS_RESET, CONTROL_PACKET_SIZE) == 0) {
        // A TLS reset discards the session and every byte queued in either direction, then starts
        // a fresh handshake whose ClientHello is the first thing the host reads.
        DropTls();
        to_host_.clear();
        input_.clear();
        StartTls();
    } else if (std::memcmp(data, CONTROL_BRIDGE_RESET, CONTROL_PACKET_SIZE) == 0) {
        to_host_.clear();
        BridgeReset();
        // The low nibble is masked off, so e.g. 0x1575 counts as older and leaves 8 zero bytes
        // behind, while 0x1580 leaves none.
        if ((version_ & 0xFFF0) <= kOlderBridge) {
            to_host_.insert(to_host_.end(), kResetLeftover, 0x00);
        }
    }
}

/* A reset of the bridge: the TLS session and any half-parsed command are
 * gone, a completed firmware update takes effect. What it already queued for
 * the host stays. */
void SimBridge::BridgeReset() {
    ++resets_;
    DropTls();
    input_.clear();
    // Bit 4 high releases the reset pin without pulsing the sensor, since SensorPort::Reset is
    // called only on a rising edge in CMD_SET_GPIO.
    gpio_ = 0x10;
    ota_active_ = false;
    if (pending_version_ != 0) {
        version_ = pending_version_;
        pending_version_ = 0;
        // Applying the pending version erases the whole marker page back to 0xFF, undoing the
        // bytes the trailer zeroed.
        std::fill_n(flash_.begin() + FLASH_UPDATE_MARKER_PAGE * FLASH_PAGE_SIZE, FLASH_PAGE_SIZE, 0xFF);
    }
}

void SimBridge::DropTls() {
    tls_.reset();
    mode_ = Mode::kPlain;
}

void SimBridge::StartTls() {
    tls_ = std::make_unique<Tls>();
    tls_->owner = this;
    static const unsigned char kPersonal[] = "yv9xx simulated bridge";
    // The DRBG is seeded from system randomness before the client config is set up; any failed
    // step leaves the bridge broken rather than half-configured.
    bool ok = mbedtls_ctr_drbg_seed(&tls_->drbg, sim::SystemRandom, nullptr, kPersonal,
                                    sizeof kPersonal) == 0 &&
              mbedtls_ssl_config_defaults(&tls_->config, MBEDTLS_SSL_IS_CLIENT,
                                          MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT) == 0;
    if (ok) {
        mbedtls_ssl_conf_rng(&tls_->config, mbedtls_ctr_drbg_random, &tls_->drbg);
        mbedtls_ssl_conf_ciphersuites(&tls_->config, kCipherSuites);
        // Only the single PSK suite is offered, and the protocol versions are bounded by the
        // options' minor numbers.
        mbedtls_ssl_conf_min_version(&tls_->config, MBEDTLS_SSL_MAJOR_VERSION_3, options_.tls_min_minor);
        mbedtls_ssl_conf_max_version(&tls_->config, MBEDTLS_SSL_MAJOR_VERSION_3, options_.tls_max_minor);
        ok = mbedtls_ssl_conf_psk(&tls_->config, options_.psk.data(), options_.psk.size(),
                                  options_.psk_identity.data(), options_.psk_identity.size()) == 0 &&
             mbedtls_ssl_setup(&tls_->ssl, &tls_->config) == 0;
    }
    if (!ok) {
        mode_ = Mode::kBroken;
        return;
    }
    // tls_.get() becomes the context of Send and Receive; no timed receive is given, so a read
    // without data returns WANT_READ instead of blocking.
    mbedtls_ssl_set_bio(&tls_->ssl, tls_.get(), Tls::Send, Tls::Receive, nullptr);
    mode_ = Mode::kHandshaking;
    PumpTls(); /* the ClientHello */
}

void SimBridge::PumpTls() {
    if (mode_ == Mode::kHandshaking) {
        const int result = mbedtls_ssl_handshake(&tls_->ssl);
        // When the handshake completes in this call, control falls through to the read loop, so
        // application data that came with the final flight is parsed at once.
        if (result == 0) {
            mode_ = Mode::kTls;
        } else if (result != MBEDTLS_ERR_SSL_WANT_READ && result != MBEDTLS_ERR_SSL_WANT_WRITE) {
            // Errors other than WANT_READ and WANT_WRITE break the session; those two leave it
            // waiting for the next bulk write.
            mode_ = Mode::kBroken;
            return;
        }
    }
    while (mode_ == Mode::kTls) {
        unsigned char plain[4096];
        const int got = mbedtls_ssl_read(&tls_->ssl, plain, sizeof plain);
        if (got == MBEDTLS_ERR_SSL_WANT_READ || got == MBEDTLS_ERR_SSL_WANT_WRITE) break;
        if (got <= 0) {
            mode_ = Mode::kBroken;
            break;
        }
        ++records_received_;
        input_.insert(input_.end(), plain, plain + got);
        Parse();
    }
}

/* ---- The command stream ----------------------------------------------------------------- */

uint32_t SimBridge::DataLength(uint8_t command, uint8_t param1, uint8_t param2) const {
    // The number of data bytes after the request header; e.g. CMD_WRITE_VDM with param1 0x01 and
    // param2 0x20 carries 0x0120 = 288 bytes. Unlisted commands carry none.
    switch (command) {
    case CMD_WRITE_REGISTERS_BANK0:
    case CMD_WRITE_REGISTERS_BANK1:
        return param2;
    case CMD_WRITE_VDM:
        return uint32_t{param1} << 8 | param2;
    case CMD_WRITE_FLASH:
        return uint32_t{param2} * FLASH_PAGE_SIZE;
    case CMD_FIRMWARE_UPDATE:
        if (param1 == OTA_STEP_CHUNK) return uint32_t{param2} * FLASH_PAGE_SIZE;
        // Of the update steps, header and trailer carry param2 bytes, chunks whole flash pages,
        // any other step nothing.
        return param1 == OTA_STEP_HEADER || param1 == OTA_STEP_TRAILER ? param2 : 0;
    default:
        return 0;
    }
}

void SimBridge::Parse() {
    size_t at = 0;
    while (input_.size() - at >= REQUEST_HEADER_SIZE) {
        if (std::memcmp(input_.data() + at, REQUEST_MAGIC, sizeof REQUEST_MAGIC) != 0) {
            ++at; /* not a request: look for the next magic */
            continue;
        }
        const uint8_t command = input_[at + REQUEST_COMMAND];
        const uint8_t param1 = input_[at + REQUEST_PARAM1];
        const uint8_t param2 = input_[at + REQUEST_PARAM2];
        const size_t need = REQUEST_HEADER_SIZE + DataLength(command, param1, param2);
        // An incomplete request stops parsing; its bytes from at onward wait in input_ for more
        // data.
        if (input_.size() - at < need) break;
        commands_.push_back({command, param1, param2});
        const std::vector<uint8_t> data(input_.begin() + static_cast<long>(at + REQUEST_DATA),
                                        input_.begin() + static_cast<long>(at + need));
        at += need;
        Execute(command, param1, param2, data.data());
        // A reset asked for by the command just run drops the consumed bytes and resets the
        // bridge; later buffered requests are never parsed, since BridgeReset clears input_.
        if (reset_after_reply_) {
            reset_after_reply_ = false;
            input_.erase(input_.begin(), input_.begin() + static_cast<long>(at));
            BridgeReset();
            return;
        }
    }
    input_.erase(input_.begin(), input_.begin() + static_cast<long>(at));
}

void SimBridge::Send(const uint8_t* data, uint32_t length) {
    // Plain mode queues data as is; during the handshake or once broken, data is dropped.
    if (mode_ == Mode::kPlain) {
        to_host_.insert(to_host_.end(), data, data + length);
        return;
    }
    if (mode_ != Mode::kTls) return;
    for (uint32_t sent = 0; sent < length;) {
        // Data goes out in writes of at most record_size bytes; e.g. 1000 bytes with record_size
        // 256 leave as 256, 256, 256 and 232, advancing by what each write took.
        const uint32_t piece = std::min(length - sent, options_.record_size);
        const int result = mbedtls_ssl_write(&tls_->ssl, data + sent, piece);
        if (result <= 0) {
            mode_ = Mode::kBroken;
            return;
        }
        sent += static_cast<uint32_t>(result);
    }
}

int SimBridge::Reply(uint8_t byte4, uint8_t byte5, bool ok, const uint8_t* extra,
                     uint32_t extra_length) {
    // Returns -1 when no reply is sent, otherwise the status byte sent: REPLY_STATUS_OK or 0.
    if (TakeFault(BridgeFault::kNoReply)) return -1;
    if (mode_ == Mode::kTls && TakeFault(BridgeFault::kCloseNotify)) {
        mbedtls_ssl_close_notify(&tls_->ssl);
        return -1;
    }
    std::vector<uint8_t> reply(REPLY_MAGIC, REPLY_MAGIC + sizeof REPLY_MAGIC);
    if (TakeFault(BridgeFault::kBadMagic)) reply[3] = 'X';
    reply.push_back(byte4);
    reply.push_back(byte5);
    // The status-zero fault is queried only for replies that would succeed, so failing replies
    // never spend it.
    const uint8_t status = ok && !TakeFault(BridgeFault::kStatusZero) ? REPLY_STATUS_OK : 0;
    reply.push_back(status);
    if (extra_length != 0) reply.insert(reply.end(), extra, extra + extra_length);
    Send(reply.data(), static_cast<uint32_t>(reply.size()));
    return status;
}

void SimBridge::Execute(uint8_t command, uint8_t param1, uint8_t param2, const uint8_t* data) {
    switch (command) {
    case CMD_GET_GPIO:
        Reply(0, gpio_, true);
        break;
    case CMD_SET_GPIO: {
        // Only a rising edge of bit 4 pulses the sensor reset; e.g. 0x00 to 0x10 does, 0x10 to
        // 0x10 does not.
        const bool rising = (gpio_ & 0x10) == 0 && (param2 & 0x10) != 0;
        gpio_ = param2;
        if (rising) sensor_->Reset();
        Reply(0, 0, true);
        break;
    }
    case CMD_READ_INTERRUPT:
        Reply(0, sensor_->InterruptPending() ? 1 : 0, true);
        break;
    case CMD_READ_REGISTER:
        Reply(0, sensor_->ReadRegister(0, param1), true);
        break;
    case CMD_WRITE_REGISTER:
        sensor_->WriteRegister(0, param1, param2);
        Reply(0, 0, true);
        break;
    case CMD_READ_REGISTERS_BANK0:
    case CMD_READ_REGISTERS_BANK1: {
        const int bank = command == CMD_READ_REGISTERS_BANK1 ? 1 : 0;
        std::vector<uint8_t> values(param2);
        for (uint32_t i = 0; i < param2; ++i) {
            // Addresses wrap within the byte: param1 0xFE with param2 4 reads 0xFE, 0xFF, 0x00,
            // 0x01.
            values[i] = sensor_->ReadRegister(bank, static_cast<uint8_t>(param1 + i));
        }
        Reply(0, 0, true, values.data(), param2);
        break;
    }
    case CMD_WRITE_REGISTERS_BANK0:
    case CMD_WRITE_REGISTERS_BANK1: {
        const int bank = command == CMD_WRITE_REGISTERS_BANK1 ? 1 : 0;
        for (uint32_t i = 0; i < param2; ++i) {
            sensor_->WriteRegister(bank, static_cast<uint8_t>(param1 + i), data[i]);
        }
        Reply(0, 0, true);
        break;
    }
    case CMD_GET_FRAME: {
        /* Below version 3 the parameters count 512-byte blocks. */
        const uint32_t length = version_ < FIRMWARE_WHOLE_BLOCK_FRAMES_BELOW
                                    ? uint32_t{param2} * FRAME_BLOCK_SIZE
                                    : (uint32_t{param1} << 8 | param2);
        std::vector<uint8_t> frame(length);
        sensor_->ReadFrame(frame.data(), length);
        Send(frame.data(), length);
        break;
    }
    case CMD_READ_VDM: {
        const uint32_t length = uint32_t{param1} << 8 | param2;
        std::vector<uint8_t> vdm(length);
        sensor_->ReadVdm(vdm.data(), length);
        Send(vdm.data(), length);
        break;
    }
    case CMD_WRITE_VDM:
        sensor_->WriteVdm(data, uint32_t{param1} << 8 | param2);
        Reply(0, 0, true);
        break;
    case CMD_READ_FLASH: {
        std::vector<uint8_t> pages(uint32_t{param2} * FLASH_PAGE_SIZE, 0xFF);
        for (uint32_t i = 0; i < pages.size(); ++i) {
            const uint32_t at = uint32_t{param1} * FLASH_PAGE_SIZE + i;
            if (at < flash_.size()) pages[i] = flash_[at];
        }
        Send(pages.data(), static_cast<uint32_t>(pages.size()));
        break;
    }
    case CMD_WRITE_FLASH: {
        // The sum is taken in 32 bits, so param1 + param2 cannot wrap; a write that does not fit
        // replies status 0 and changes nothing.
        const bool fits = uint32_t{param1} + param2 <= FLASH_PAGE_COUNT;
        if (fits) {
            std::copy_n(data, uint32_t{param2} * FLASH_PAGE_SIZE,
                        flash_.begin() + uint32_t{param1} * FLASH_PAGE_SIZE);
        }
        Reply(0, 0, fits);
        break;
    }
    case CMD_GET_BOOT_SCAN: {
        const uint32_t length = static_cast<uint32_t>(std::min<size_t>(boot_scan_data_.size(), 0xFFFF));
        /* The data follows only a good announcement. */
        const int status = Reply(static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), true);
        // A dropped or status-zero announcement sends no data, since Reply then returns -1 or 0.
        if (status == REPLY_STATUS_OK && length != 0) Send(boot_scan_data_.data(), length);
        break;
    }
    case CMD_RESET_DEVICE:
        /* Newer bridges may go down before they answer; one that refuses
         * the reset (status 0) stays up. */
        if (options_.reset_answers || version_ < kResetWithoutReply) {
            // Reply returns -1 when its reply is dropped, which still counts as a reset; only
            // status 0 keeps the bridge up. Parse performs the reset after this command.
            reset_after_reply_ = Reply(0, 0, true) != 0;
        } else {
            reset_after_reply_ = true;
        }
        break;
    case CMD_FIRMWARE_UPDATE:
        FirmwareStep(param1, data, DataLength(command, param1, param2));
        break;
    case CMD_IGNORE_BUTTON:
        Reply(0, 0, true);
        break;
    default:
        Reply(0, 0, false);
        break;
    }
}

/* Header, then the payload chunk by chunk, then the trailer: the payload is
 * taken only when its length and CRC match the header. */
void SimBridge::FirmwareStep(uint8_t step, const uint8_t* data, uint32_t length) {
    bool ok = false;
    if (step == OTA_STEP_HEADER && length == OTA_HEADER_SIZE) {
        // Header bytes 2 to 4 hold the payload length and bytes 5 and 6 the CRC, both big-endian.
        ota_length_ = uint32_t{data[2]} << 16 | uint32_t{data[3]} << 8 | data[4];
        ota_crc_ = static_cast<uint16_t>(data[5] << 8 | data[6]);
        ok = read_version(data, &ota_version_);
        // Every header discards the payload collected so far; one whose version does not read
        // leaves no update active.
        ota_active_ = ok;
        ota_payload_.clear();
    } else if (step == OTA_STEP_CHUNK && ota_active_ && length == OTA_CHUNK_SIZE &&
               ota_payload_.size() + length <= ota_length_) {
        // Reached only by a chunk of exactly OTA_CHUNK_SIZE that keeps the payload within the
        // announced length.
        ota_payload_.insert(ota_payload_.end(), data, data + length);
        ok = true;
    } else if (step == OTA_STEP_TRAILER && ota_active_ && length == OTA_TRAILER_SIZE &&
               ota_payload_.size() == ota_length_ &&
               kermit_crc(ota_payload_.data(), ota_payload_.size()) == ota_crc_) {
        /* The new firmware runs after the next reset; until then an update
         * is pending. */
        pending_version_ = ota_version_;
        // Only the first FLASH_UPDATE_MARKER_SIZE bytes of the marker page are zeroed, marking the
        // update as pending.
        std::fill_n(flash_.begin() + FLASH_UPDATE_MARKER_PAGE * FLASH_PAGE_SIZE,
                    FLASH_UPDATE_MARKER_SIZE, 0x00);
        ok = true;
    }
    // Any failed step cancels the update, so the host must start again with a header; a trailer
    // ends it either way.
    if (!ok) ota_active_ = false;
    if (step == OTA_STEP_TRAILER) ota_active_ = false;
    Reply(0, 0, ok);
}

}  // namespace sim
