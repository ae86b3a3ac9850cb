// A hostile bridge: the device's every request goes out as it should, and
// every reply that comes back is the input's. The bridge end does a real
// TLS-PSK handshake with the enclave (it holds the outside half of the key,
// as the bridge firmware does) and then wraps the input's replies into
// well-formed TLS records, or hands the input's bytes over as they stand
// (a broken record layer), or fails the transfer. The handshake itself may
// also be the input's. Before the channel is up (and on older bridges'
// plain paths) replies go out in the clear.
//
// Input: the bridge's firmware version (from a table), the operations the
// host runs (a bit each), whether the handshake is the input's and when a
// second host thread aborts the capture (bit 0, then the count of transfers
// into the capture; 0: no abort), then the replies, one per host read that
// finds nothing waiting: a kind byte and a u16-length chunk.
//
// The seeds are sessions of the honest simulated bridge, recorded through
// the same transport: the enclave's decrypted requests go to the simulated
// bridge (which speaks plain commands here) and its replies are written
// down as the input's replies.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ssl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <deque>
#include <thread>

#include "bridge/bridge_protocol.h"
#include "enclave/enclave_interface.h"
#include "fuzz/fuzz_support.h"
#include "sim/outside_settings.h"

namespace {

using fuzz::Bytes;

constexpr uint16_t kFirmwares[] = {0x0002, 0x0301, 0x1561, 0x1570, 0x1581, 0x1591};
constexpr uint32_t kFirmwareCount = sizeof kFirmwares / sizeof kFirmwares[0];
constexpr int kCipherSuites[] = {0x00AE, 0}; /* TLS-PSK-WITH-AES-128-CBC-SHA256 */
constexpr uint32_t kTransferBudget = 3000;
constexpr uint32_t kCaptureTimeoutMs = 400;

enum ReplyKind : uint8_t { kRecord, kRawBytes, kFailTransfer, kOverReport, kReplyKinds };

enum Operation : uint8_t {
    kInit = 1,
    kCalibrate = 2,
    kCapture = 4,
    kBootScan = 8,
    kUpdate = 16,
    kReset = 32,
    kPower = 64,
    kReinitialise = 128, /* finalise and initialise again: stored calibration, boot-scan check */
};

/* A deterministic entropy source for the bridge's TLS client. */
int CountingEntropy(void* state, unsigned char* out, size_t length) {
    auto* counter = static_cast<uint8_t*>(state);
    for (size_t i = 0; i < length; ++i) out[i] = (*counter)++;
    return 0;
}

class HostileBridge : public sim::UsbTransport {
public:
    /* Replies from `replies`, or, with `honest` given, from that bridge,
     * written down into `recording`. */
    HostileBridge(fuzz::Reader* replies, bool hostile_handshake, sim::SimBridge* honest, fuzz::Writer* recording)
        : replies_(replies), hostile_handshake_(hostile_handshake), honest_(honest), recording_(recording) {
        mbedtls_ssl_config_init(&config_);
        mbedtls_ssl_init(&ssl_);
        mbedtls_ctr_drbg_init(&drbg_);
    }
    ~HostileBridge() override { DropTls(); }

    /* Read by a second host thread while the device's transfers count on. */
    uint32_t transfers() const { return transfers_; }

    bool Write(uint64_t device, uint32_t pipe, const uint8_t* data, uint32_t length, uint32_t timeout_ms,
               uint32_t* transferred) override {
        if (++transfers_ > kTransferBudget) return false;
        *transferred = length;
        if (pipe == USB_PIPE_CONTROL) {
            if (length == CONTROL_PACKET_SIZE && std::memcmp(data, CONTROL_TLS_RESET, CONTROL_PACKET_SIZE) == 0) {
                StartTls();
            } else if (length == CONTROL_PACKET_SIZE &&
                       std::memcmp(data, CONTROL_BRIDGE_RESET, CONTROL_PACKET_SIZE) == 0) {
                DropTls();
                to_host_.clear();
                if (honest_ != nullptr) {
                    uint32_t n = 0;
                    (void)honest_->Write(device, pipe, data, length, timeout_ms, &n);
                }
            }
            return true;
        }
        if (tls_ && !hostile_handshake_) {
            from_host_.insert(from_host_.end(), data, data + length);
            Pump();
        } else if (honest_ != nullptr) {
            uint32_t n = 0;
            (void)honest_->Write(device, pipe, data, length, timeout_ms, &n);
        }
        return true;
    }

    bool Read(uint64_t device, uint32_t pipe, uint8_t* data, uint32_t length, uint32_t timeout_ms,
              uint32_t* transferred) override {
        if (++transfers_ > kTransferBudget || pipe != USB_PIPE_BULK) return false;
        bool over_report = false;
        if (to_host_.empty() && !NextReply(device, timeout_ms, &over_report)) return false;
        const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(to_host_.size()));
        std::copy_n(to_host_.begin(), n, data);
        to_host_.erase(to_host_.begin(), to_host_.begin() + n);
        *transferred = over_report ? length + 1 : n;
        return true;
    }

private:
    /* The next reply: false when the transfer fails. */
    bool NextReply(uint64_t device, uint32_t timeout_ms, bool* over_report) {
        /* The handshake answers itself, unless it is the input's. */
        if (tls_ && !hostile_handshake_ && !established_) return false;
        if (honest_ != nullptr) {
            Bytes reply(1 << 16);
            uint32_t n = 0;
            if (!honest_->Read(device, USB_PIPE_BULK, reply.data(), static_cast<uint32_t>(reply.size()), timeout_ms,
                               &n)) {
                recording_->U8(kFailTransfer).Chunk({});
                return false;
            }
            reply.resize(n);
            recording_->U8(kRecord).Chunk(reply);
            Send(kRecord, reply);
            return true;
        }
        if (replies_->empty()) return false;
        const auto kind = static_cast<ReplyKind>(replies_->U8() % kReplyKinds);
        const Bytes reply = replies_->Chunk();
        if (kind == kFailTransfer) return false;
        *over_report = kind == kOverReport;
        Send(kind, reply);
        return !to_host_.empty();
    }

    void Send(ReplyKind kind, const Bytes& reply) {
        if (kind == kRawBytes || !established_) {
            to_host_.insert(to_host_.end(), reply.begin(), reply.end());
            return;
        }
        size_t at = 0;
        while (at < reply.size()) {
            const int n = mbedtls_ssl_write(&ssl_, reply.data() + at, reply.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
    }

    void StartTls() {
        DropTls();
        to_host_.clear();
        if (hostile_handshake_) {
            tls_ = true;
            return;
        }
        const outside_settings& keys = outside_provisioned();
        static const unsigned char kPersonal[] = "hostile bridge";
        entropy_counter_ = 0;
        bool ok = mbedtls_ctr_drbg_seed(&drbg_, CountingEntropy, &entropy_counter_, kPersonal, sizeof kPersonal) == 0 &&
                  mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                              MBEDTLS_SSL_PRESET_DEFAULT) == 0;
        if (ok) {
            mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &drbg_);
            mbedtls_ssl_conf_ciphersuites(&config_, kCipherSuites);
            ok = mbedtls_ssl_conf_psk(&config_, keys.tls_psk, sizeof keys.tls_psk, keys.tls_psk_identity,
                                      sizeof keys.tls_psk_identity) == 0 &&
                 mbedtls_ssl_setup(&ssl_, &config_) == 0;
        }
        if (!ok) fuzz::Fail("the bridge's TLS client does not start");
        mbedtls_ssl_set_bio(&ssl_, this, SendRecord, ReceiveRecord, nullptr);
        tls_ = true;
        Pump(); /* the ClientHello */
    }

    void DropTls() {
        if (!tls_) return;
        tls_ = false;
        established_ = false;
        from_host_.clear();
        mbedtls_ssl_free(&ssl_);
        mbedtls_ssl_config_free(&config_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_ssl_config_init(&config_);
        mbedtls_ssl_init(&ssl_);
        mbedtls_ctr_drbg_init(&drbg_);
    }

    /* Moves the handshake on, and takes the host's requests (handing them
     * to the honest bridge when recording). */
    void Pump() {
        if (!established_) {
            const int result = mbedtls_ssl_handshake(&ssl_);
            if (result == 0) established_ = true;
            else if (result != MBEDTLS_ERR_SSL_WANT_READ && result != MBEDTLS_ERR_SSL_WANT_WRITE) return;
        }
        while (established_) {
            unsigned char plain[4096];
            const int got = mbedtls_ssl_read(&ssl_, plain, sizeof plain);
            if (got <= 0) break;
            if (honest_ != nullptr) {
                uint32_t n = 0;
                (void)honest_->Write(fuzz::kDevice, USB_PIPE_BULK, plain, static_cast<uint32_t>(got), 0, &n);
            }
        }
    }

    static int SendRecord(void* context, const unsigned char* data, size_t length) {
        auto* self = static_cast<HostileBridge*>(context);
        self->to_host_.insert(self->to_host_.end(), data, data + length);
        return static_cast<int>(length);
    }

    static int ReceiveRecord(void* context, unsigned char* buffer, size_t length) {
        auto* self = static_cast<HostileBridge*>(context);
        if (self->from_host_.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
        const size_t n = std::min(length, self->from_host_.size());
        std::copy_n(self->from_host_.begin(), n, buffer);
        self->from_host_.erase(self->from_host_.begin(), self->from_host_.begin() + static_cast<long>(n));
        return static_cast<int>(n);
    }

    fuzz::Reader* replies_;
    bool hostile_handshake_;
    sim::SimBridge* honest_;
    fuzz::Writer* recording_;
    bool tls_ = false;
    bool established_ = false;
    uint8_t entropy_counter_ = 0;
    mbedtls_ssl_config config_;
    mbedtls_ssl_context ssl_;
    mbedtls_ctr_drbg_context drbg_;
    std::deque<uint8_t> to_host_;
    std::deque<uint8_t> from_host_;
    std::atomic<uint32_t> transfers_{0};
};

/* A firmware image of one 4096-byte chunk: 14-byte header (24-bit length,
 * CRC-16/KERMIT, version characters), payload, 32-byte trailer. */
Bytes FirmwareImage(const char version[4]) {
    constexpr uint32_t kPayload = 4096;
    Bytes image(14 + kPayload + 32);
    image[0] = 0xAA;
    image[1] = 0xBB;
    image[2] = 0;
    image[3] = kPayload >> 8;
    image[4] = 0;
    for (int i = 0; i < 4; ++i) image[7 + 2 * i] = static_cast<uint8_t>(version[i]);
    uint16_t crc = 0;
    for (uint32_t i = 0; i < kPayload; ++i) {
        image[14 + i] = static_cast<uint8_t>(i * 31 + 7);
        crc ^= image[14 + i];
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>((crc & 1) != 0 ? (crc >> 1) ^ 0x8408 : crc >> 1);
    }
    image[5] = static_cast<uint8_t>(crc >> 8);
    image[6] = static_cast<uint8_t>(crc);
    for (uint32_t i = 0; i < 32; ++i) image[14 + kPayload + i] = static_cast<uint8_t>(0xE0 + i);
    return image;
}

/* A host thread beside the capture that aborts it once `after` more
 * transfers have crossed the link (0: none), or when the capture is over. */
class AbortBeside {
public:
    AbortBeside(fuzz::OpenDevice* device, const HostileBridge* bridge, uint32_t after) {
        if (after == 0) return;
        const uint32_t start = bridge->transfers();
        thread_ = std::thread([this, device, bridge, start, after] {
            test::ScopedOcallTable ocalls(sim::SimHost::OcallTable());
            while (!done_ && bridge->transfers() - start < after) std::this_thread::yield();
            (void)device->SGXSetAbort(1);
        });
    }
    ~AbortBeside() { Join(); }
    void Join() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

void RunOperations(fuzz::Machine& machine, uint16_t firmware, uint8_t operations, const HostileBridge* bridge = nullptr,
                   uint32_t abort_after = 0) {
    HRESULT hr = S_OK;
    fuzz::OpenDevice device(firmware, fuzz::kDevice, &hr);
    if (hr != S_OK) return;
    uint32_t value = 0;
    uint32_t result = 0;
    const bool verbose = std::getenv("YV_FUZZ_VERBOSE") != nullptr;
    if ((operations & kInit) != 0) {
        const BOOL ok = device.SGXInitDevice(&value);
        if (verbose) std::fprintf(stderr, "init %d calibrated %u\n", ok, value);
    }
    if ((operations & kCalibrate) != 0) {
        const BOOL ok = device.SGXCalibration(&value);
        if (verbose) std::fprintf(stderr, "calibration %d calibrated %u\n", ok, value);
    }
    if ((operations & kReinitialise) != 0) {
        (void)device.SGXFinalizeDevice();
        const BOOL ok = device.SGXInitDevice(&value);
        if (verbose) std::fprintf(stderr, "init again %d calibrated %u\n", ok, value);
    }
    if ((operations & kCapture) != 0) {
        machine.PlaceFinger();
        AbortBeside abort(&device, bridge, bridge != nullptr ? abort_after : 0);
        if (device.SGXGetImage(PURPOSE_VERIFY, &value, kCaptureTimeoutMs, &result)) {
            if (verbose) std::fprintf(stderr, "capture %u\n", result);
            (void)device.SGXAccept(&value, &result);
        }
        (void)device.SGXWaitFingerRemove();
        abort.Join();
        (void)device.SGXSetAbort(0);
    }
    if ((operations & kBootScan) != 0) {
        (void)device.SGXGetImage(PURPOSE_BOOT_SCAN, &value, kCaptureTimeoutMs, &result);
        if (verbose) std::fprintf(stderr, "boot scan %u\n", result);
    }
    if ((operations & kUpdate) != 0) {
        const Bytes image = FirmwareImage("1592");
        uint32_t update = 1;
        const BOOL ok =
            device.SGXCheckVersionAndUpdate(image.data(), static_cast<uint32_t>(image.size()), &value, &update);
        if (verbose) std::fprintf(stderr, "update %d flag %u update %u\n", ok, value, update);
    }
    if ((operations & kPower) != 0) {
        (void)device.SGXSetDetectMode(1);
        (void)device.SGXSetPowerState(0);
    }
    if ((operations & kReset) != 0) (void)device.SGXResetDevice();
}

void Run(fuzz::Reader& in) {
    const uint16_t firmware = kFirmwares[in.U8() % kFirmwareCount];
    const uint8_t operations = in.U8();
    const uint8_t mode = in.U8();
    const bool hostile_handshake = (mode & 1) != 0;
    HostileBridge bridge(&in, hostile_handshake, nullptr, nullptr);
    fuzz::Machine machine(firmware, &bridge);
    RunOperations(machine, firmware, operations, &bridge, mode >> 1);
}

/* A session of the honest simulated bridge, as the input that replays it. */
Bytes Recorded(uint8_t firmware_index, uint8_t operations) {
    const uint16_t firmware = kFirmwares[firmware_index];
    fuzz::Writer recording;
    recording.U8(firmware_index).U8(operations).U8(0);
    fuzz::Machine machine(firmware);
    HostileBridge bridge(nullptr, false, &machine.bridge, &recording);
    machine.host.SetTransport(&bridge);
    /* A bridge of SKU 1 carries a boot-scan record once calibrated. */
    RunOperations(machine, firmware, operations);
    return recording.bytes();
}

std::vector<Bytes> Seeds() {
    std::vector<Bytes> seeds;
    for (uint8_t f = 0; f < kFirmwareCount; ++f) seeds.push_back(Recorded(f, kInit | kCalibrate));
    seeds.push_back(Recorded(4, kInit | kCapture));
    /* The same session with an abort from a second host thread part way. */
    Bytes aborted = Recorded(4, kInit | kCapture);
    aborted[2] = 40 << 1;
    seeds.push_back(aborted);
    seeds.push_back(Recorded(2, kInit | kCalibrate | kBootScan));
    seeds.push_back(Recorded(4, kInit | kCalibrate | kReinitialise | kBootScan));
    seeds.push_back(Recorded(5, kInit | kCalibrate | kBootScan | kPower));
    seeds.push_back(Recorded(3, kUpdate | kReset));
    seeds.push_back(Recorded(4, kInit | kUpdate | kReset));
    /* The handshake from the input: a ServerHello-sized nothing. */
    seeds.push_back(fuzz::Writer().U8(4).U8(kInit).U8(1).U8(kRawBytes).Chunk(Bytes(64, 0x16)).bytes());
    return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::EnsureEnclave();
    (void)fuzz::SharedMaterial();
    if (!outside_settings_load()) fuzz::Fail("no outside settings");
    return fuzz::Initialise(Seeds);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    Run(in);
    return 0;
}
