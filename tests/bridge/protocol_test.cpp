// The bridge command protocol, byte for byte: every operation against the
// request it sends and the reply it consumes, the reply faults, the register
// recorder, the button-ignore timer and the plain reset.
#include <gtest/gtest.h>

#include <functional>

#include "bridge/bridge_controller.h"
#include "bridge/bridge_protocol.h"
#include "enclave/trace.h"
#include "tests/bridge/bridge_test_support.h"

namespace {

using namespace bridge_test;

// Every request begins with these four bytes, so each expected write below reads as K followed by
// a command byte and two parameter bytes, and then any payload.
const std::string K = "4b41524f";  // "KARO"

// One row per operation: the protocol version the rig reports, the call under test, the replies
// the scripted transport hands back in order, the exact bulk writes, the length of each bulk read,
// and an optional check of what reached the caller.
struct OperationCase {
    const char* name;
    uint16_t version;
    // Takes the controller by reference so one row can chain calls; the ReadRegister row first
    // calls SetGPIO to show which request byte survives into the next request.
    std::function<HRESULT(OpenPlain&)> operation;
    std::vector<Bytes> replies;
    std::vector<std::string> writes;  // every bulk write, in order
    std::vector<uint32_t> reads;      // the length each bulk read asks
    std::function<void()> check;      // what the operation delivered
};

// Outputs go into globals because the check lambdas take no arguments and capture nothing, so they
// can only see what the operation lambdas stored there.
uint8_t g_value;
uint32_t g_pending;
uint32_t g_size;
Bytes g_buffer;

void Value(uint8_t expected) { EXPECT_EQ(g_value, expected); }
void Buffer(const Bytes& expected) { EXPECT_EQ(ToHex(g_buffer), ToHex(expected)); }

// The pattern buffers are captured by value in the lambdas that use them, so they stay valid after
// this function returns the table.
std::vector<OperationCase> Operations() {
    const Bytes data300 = Pattern(300);
    const Bytes page = Pattern(256, 3);
    const Bytes header = Pattern(14, 5);
    const Bytes chunk = Pattern(4096, 9);
    const Bytes trailer = Pattern(32, 11);
    const Bytes frame = Pattern(3990, 13);
    const Bytes blocks = Pattern(4096, 17);
    const Bytes flash = Pattern(512, 19);
    return {
        {"ReadRegister keeps byte 6", 0x1581,
         [](OpenPlain& c) {
             // SetGPIO leaves 0x5A in the last request byte. ReadRegister writes only its command
             // and register, so its request goes out as 60 12 5a rather than 60 12 00.
             c.SetGPIO(0x5A);
             return c.ReadRegister(0x12, &g_value);
         },
         {Ok(), Ok(0x77)}, {K + "04005a", K + "60125a"}, {7, 7}, [] { Value(0x77); }},
        {"WriteRegister", 0x1581, [](OpenPlain& c) { return c.WriteRegister(0x21, 0x42); },
         {Ok()}, {K + "612142"}, {7}, nullptr},
        {"ReadRegisters bank 0", 0x1581,
         [](OpenPlain& c) {
             // A bank-0 burst read is one 0x62 request carrying the register and the count. Its
             // reply is the seven status bytes followed by the three values, hence the single
             // 10-byte read.
             g_buffer.assign(3, 0);
             return c.ReadRegisters(0x010, g_buffer.data(), 3);
         },
         {Hex("4f52414b000001aabbcc")}, {K + "621003"}, {10}, [] { Buffer(Hex("aabbcc")); }},
        {"ReadRegisters bank 1", 0x1581,
         [](OpenPlain& c) {
             // Address 0x110 is register 0x10 in bank 1: the command byte becomes 0x70 instead of
             // 0x62, and the read is 7 + 2 = 9 bytes.
             g_buffer.assign(2, 0);
             return c.ReadRegisters(0x110, g_buffer.data(), 2);
         },
         {Hex("4f52414b0000011122")}, {K + "701002"}, {9}, [] { Buffer(Hex("1122")); }},
        {"WriteRegisters bank 1", 0x1581,
         [](OpenPlain& c) {
             // A bank-1 burst write (0x71) sends register 0x05, count 2 and both values in one
             // request, and takes a 7-byte reply.
             const uint8_t v[2] = {1, 2};
             return c.WriteRegisters(0x105, v, 2);
         },
         {Ok()}, {K + "7105020102"}, {7}, nullptr},
        {"ReadRegisters listed", 0x1581,
         [](OpenPlain& c) {
             // The address passed here is the list's own pointer. The controller then goes entry
             // by entry, with one single-register read (0x60) and one 7-byte reply per entry, and
             // the values land in the buffer in list order.
             static const uint8_t list[2] = {0x33, 0x44};
             g_buffer.assign(2, 0);
             return c.ReadRegisters(reinterpret_cast<uintptr_t>(list), g_buffer.data(), 2);
         },
         {Ok(0x01), Ok(0x02)}, {K + "603300", K + "604400"}, {7, 7}, [] { Buffer(Hex("0102")); }},
        {"WriteRegisters listed", 0x1581,
         [](OpenPlain& c) {
             // A listed write pairs each entry with the value at the same index: 0x33 gets 7 and
             // 0x44 gets 8, each in its own 0x61 request.
             static const uint8_t list[2] = {0x33, 0x44};
             const uint8_t v[2] = {7, 8};
             return c.WriteRegisters(reinterpret_cast<uintptr_t>(list), v, 2);
         },
         {Ok(), Ok()}, {K + "613307", K + "614408"}, {7, 7}, nullptr},
        {"WriteRegisterMask", 0x1581, [](OpenPlain& c) { return c.WriteRegisterMask(0x20, 0xF0, 0x3C); },
         {Ok(0xAA), Ok()}, {K + "602000", K + "6120b2"}, {7, 7}, nullptr},
        {"GetFrame 3990 on 0x300", 0x0300,
         [](OpenPlain& c) {
             // From version 0x0300 the frame length goes out whole, big-endian in the two
             // parameter bytes: 3990 is 0x0f96, and exactly 3990 bytes are read with no status
             // header.
             g_buffer.assign(3990, 0);
             return c.GetFrame(g_buffer.data(), 3990);
         },
         {frame}, {K + "640f96"}, {3990}, [frame] { Buffer(frame); }},
        {"GetFrame 3990 on 2 uses the bounce buffer", 0x0002,
         [](OpenPlain& c) {
             // Below version 3 the count is in 512-byte blocks. 3990 rounds up to 8 blocks
             // (0x0008), so the controller reads 4096 bytes into its own buffer and copies only
             // the first 3990 to the caller.
             g_buffer.assign(3990, 0);
             return c.GetFrame(g_buffer.data(), 3990);
         },
         {blocks}, {K + "640008"}, {4096},
         [blocks] { Buffer(Bytes(blocks.begin(), blocks.begin() + 3990)); }},
        {"GetFrame 1024 on 2 reads straight", 0x0002,
         [](OpenPlain& c) {
             // 1024 is exactly two blocks (0x0002), so nothing needs rounding and the read goes
             // straight into the caller's 1024 bytes.
             g_buffer.assign(1024, 0);
             return c.GetFrame(g_buffer.data(), 1024);
         },
         {Bytes(blocks.begin(), blocks.begin() + 1024)}, {K + "640002"}, {1024},
         [blocks] { Buffer(Bytes(blocks.begin(), blocks.begin() + 1024)); }},
        {"GetGPIO", 0x1581, [](OpenPlain& c) { return c.GetGPIO(&g_value); }, {Ok(0x5A)},
         {K + "030000"}, {7}, [] { Value(0x5A); }},
        {"SetGPIO", 0x1581, [](OpenPlain& c) { return c.SetGPIO(0x3C); }, {Ok()}, {K + "04003c"}, {7},
         nullptr},
        {"ReadInterrupt", 0x1581, [](OpenPlain& c) { return c.ReadInterrupt(&g_pending); },
         {Ok(0x02)}, {K + "050000"}, {7}, [] { EXPECT_EQ(g_pending, 1u); }},
        {"ResetSensor pulses bit 4", 0x1581, [](OpenPlain& c) { return c.ResetSensor(); },
         {Ok(0x5A), Ok(), Ok()}, {K + "030000", K + "04004a", K + "04005a"}, {7, 7, 7}, nullptr},
        {"ReadVDMCmd", 0x1581,
         [](OpenPlain& c) {
             // ReadVDMCmd uses command 0x72 with the same two-byte big-endian length and reads the
             // data with no status bytes.
             g_buffer.assign(3990, 0);
             return c.ReadVDMCmd(g_buffer.data(), 3990);
         },
         {frame}, {K + "720f96"}, {3990}, [frame] { Buffer(frame); }},
        {"WriteVDMCmd", 0x1581, [data300](OpenPlain& c) { return c.WriteVDMCmd(data300.data(), 300); },
         {Ok()}, {K + "73012c", ToHex(data300)}, {7}, nullptr},
        {"ReadFlash", 0x1581,
         [](OpenPlain& c) {
             // ReadFlash counts 256-byte pages. Start page 0x10 and 2 pages give request 80 10 02
             // and one 512-byte read.
             g_buffer.assign(512, 0);
             return c.ReadFlash(0x10, 2, g_buffer.data());
         },
         {flash}, {K + "801002"}, {512}, [flash] { Buffer(flash); }},
        {"WriteFlash", 0x1581, [page](OpenPlain& c) { return c.WriteFlash(0xE0, 1, page.data()); },
         {Ok()}, {K + "81e001", ToHex(page)}, {7}, nullptr},
        {"GetBootScan", 0x1581,
         [](OpenPlain& c) {
             // The first reply announces the scan length in its two value bytes, low byte first
             // (05 00 is 5). Only then is a second read of exactly that length issued, and g_size
             // is lowered from 16 to 5.
             g_buffer.assign(16, 0);
             g_size = 16;
             return c.GetBootScan(g_buffer.data(), &g_size);
         },
         {Ok(0x05, 0x00), Hex("0102030405")}, {K + "900000"}, {7, 5},
         [] {
             EXPECT_EQ(g_size, 5u);
             EXPECT_EQ(ToHex(g_buffer.data(), 5), "0102030405");
         }},
        {"ResetDevice", 0x1581, [](OpenPlain& c) { return c.ResetDevice(); }, {Ok()}, {K + "980000"},
         {7}, nullptr},
        {"IgnoreButton", 0x1581, [](OpenPlain& c) { return c.IgnoreButton(TRUE, TRUE); }, {Ok()},
         {K + "a30101"}, {7}, nullptr},
        {"OTAFirmwareInit", 0x1581, [header](OpenPlain& c) { return c.OTAFirmwareInit(header.data(), 14); },
         {Ok()}, {K + "99010e" + ToHex(header)}, {7}, nullptr},
        {"OTAFirmwareUpdate", 0x1581,
         [chunk](OpenPlain& c) { return c.OTAFirmwareUpdate(chunk.data(), 4096); }, {Ok()},
         {K + "990210", ToHex(chunk)}, {7}, nullptr},
        {"OTAFirmwareFinish", 0x1581,
         [trailer](OpenPlain& c) { return c.OTAFirmwareFinish(trailer.data(), 32); }, {Ok()},
         {K + "990420" + ToHex(trailer)}, {7}, nullptr},
    };
}

TEST(BridgeProtocol, EveryOperationSendsItsExactRequestAndTakesItsReply) {
    // Each row gets its own transport and rig, so no request byte, queued reply or recorded
    // transfer carries over between operations.
    for (OperationCase& c : Operations()) {
        ScriptedTransport script;
        script.replies.assign(c.replies.begin(), c.replies.end());
        Rig<OpenPlain> rig(c.version, &script);
        ASSERT_EQ(rig.construction, S_OK) << c.name;
        EXPECT_EQ(c.operation(*rig.controller), S_OK) << c.name;
        EXPECT_EQ(script.Writes(), c.writes) << c.name;
        EXPECT_TRUE(script.replies.empty()) << c.name << ": every reply consumed";
        std::vector<uint32_t> reads;
        for (const auto& t : script.transfers) {
            // Every transfer these operations make goes over pipe 1.
            EXPECT_EQ(t.pipe, 1u) << c.name;
            // Only the read of ResetDevice (request 98 00 00) carries a 1 ms timeout. Every other
            // transfer, including the reset's own write, uses 0.
            const uint32_t expected_timeout = !t.write && c.writes[0] == K + "980000" ? 1 : 0;
            EXPECT_EQ(t.timeout_ms, expected_timeout) << c.name;
            // Only read lengths are collected; the writes were already compared byte for byte
            // above.
            if (!t.write) reads.push_back(t.length);
        }
        EXPECT_EQ(reads, c.reads) << c.name;
        if (c.check) c.check();
    }
}

TEST(BridgeProtocol, OperationsDeliverWhatTheReplyCarries) {
    ScriptedTransport script;
    Rig<OpenPlain> rig(0x1581, &script);
    OpenPlain& c = *rig.controller;
    script.replies = {Hex("4f52414b000001aabbcc")};
    uint8_t values[3] = {};
    ASSERT_EQ(c.ReadRegisters(0x010, values, 3), S_OK);
    EXPECT_EQ(ToHex(values, 3), "aabbcc");
    // A reply value of 0 becomes pending 0 and overwrites the 9 stored beforehand, so the output
    // is always written on success.
    script.replies = {Ok(0x00)};
    uint32_t pending = 9;
    ASSERT_EQ(c.ReadInterrupt(&pending), S_OK);
    EXPECT_EQ(pending, 0u);

    // Frames below version 3 come in whole blocks; the caller gets its length.
    ScriptedTransport old;
    Rig<OpenPlain> old_rig(0x0002, &old);
    const Bytes blocks = Pattern(4096);
    old.replies = {blocks};
    Bytes frame(3990, 0);
    ASSERT_EQ(old_rig.controller->GetFrame(frame.data(), 3990), S_OK);
    EXPECT_EQ(frame, Bytes(blocks.begin(), blocks.begin() + 3990));
    // The transfer asked for the whole 4096-byte block run even though the caller wanted only
    // 3990.
    EXPECT_EQ(old.transfers.back().length, 4096u);
}

// Replies that are not good: every one is a failure stored in the last
// result, and the next good command works.
TEST(BridgeProtocol, ReplyFaults) {
    struct Fault {
        const char* name;
        std::function<void(ScriptedTransport&)> arrange;
        HRESULT expected;
    } faults[] = {
        {"wrong magic", [](ScriptedTransport& s) { s.replies = {Hex("4f52414c005a01")}; }, E_UNEXPECTED},
        {"status 0", [](ScriptedTransport& s) { s.replies = {Hex("4f52414b005a00")}; }, E_UNEXPECTED},
        {"short reply", [](ScriptedTransport& s) { s.replies = {Hex("4f52414b005a")}; }, E_FAIL},
        {"no reply", [](ScriptedTransport&) {}, E_FAIL},
        {"more reported than asked", [](ScriptedTransport& s) {
             // The transport reports more bytes transferred than the read asked for; the
             // controller counts that as a failed transfer, not as a longer reply.
             s.replies = {Ok(0x5A)};
             s.over_report = true;
         }, E_FAIL},
        {"request not sent", [](ScriptedTransport& s) {
             // The first bulk write fails, so the request never reaches the bridge.
             s.fail_writes = 1;
             s.replies = {Ok(0x5A)};
         }, E_FAIL},
    };
    for (const Fault& f : faults) {
        ScriptedTransport script;
        Rig<OpenPlain> rig(0x1581, &script);
        f.arrange(script);
        // 0x11 is a sentinel: no failing GetGPIO may touch its output.
        uint8_t value = 0x11;
        EXPECT_EQ(rig.controller->GetGPIO(&value), f.expected) << f.name;
        EXPECT_EQ(value, 0x11) << f.name;
        // m_lastHr mirrors the most recent result, so it holds the fault here and S_OK after the
        // recovery call below.
        EXPECT_EQ(rig.controller->m_lastHr.load(), f.expected) << f.name;
        // Turn the over-report off so the recovery call sees an ordinary transport.
        script.over_report = false;
        script.replies = {Ok(0x5A)};
        EXPECT_EQ(rig.controller->GetGPIO(&value), S_OK) << f.name;
        EXPECT_EQ(value, 0x5A) << f.name;
        EXPECT_EQ(rig.controller->m_lastHr.load(), S_OK) << f.name;
    }
}

TEST(BridgeProtocol, FailuresAreTracedUnderTheOperation) {
    ScriptedTransport script;
    Rig<OpenPlain> rig(0x1581, &script);
    // A status byte of 0 gives E_UNEXPECTED and a trace line naming the operation and reply byte
    // 6.
    script.replies = {Hex("4f52414b000000")};
    uint8_t value;
    EXPECT_EQ(rig.controller->GetGPIO(&value), E_UNEXPECTED);
    EXPECT_EQ(rig.host.LogLines().back(), "CRealTekDeviceCtrlForYV982::GetGPIO response[6] = 0");
    uint8_t values[4];
    // Four registers from 0x20 are traced as the range 0x20 to 0x24, and E_FAIL appears as its
    // numeric value 80004005.
    EXPECT_EQ(rig.controller->ReadRegisters(0x020, values, 4), E_FAIL);  // no reply
    EXPECT_EQ(rig.host.LogLines().back(),
              "CRealTekDeviceCtrlForYV982::ReadRegisters Read registers ( 0x20 to 0x24 ) fail, hr = 80004005");
}

TEST(BridgeProtocol, BurstCountsAndLengthsThatDoNotFitAreRefusedUnsent) {
    ScriptedTransport script;
    Rig<OpenPlain> rig(0x1581, &script);
    OpenPlain& c = *rig.controller;
    Bytes big(300, 1);
    // Burst counts travel in one byte, so 256 is refused with E_INVALIDARG before anything is
    // sent, for a read as well as a write.
    EXPECT_EQ(c.ReadRegisters(0x010, big.data(), 256), E_INVALIDARG);
    EXPECT_EQ(c.WriteRegisters(0x110, big.data(), 256), E_INVALIDARG);
    EXPECT_EQ(c.m_lastHr.load(), E_INVALIDARG);
    Bytes frame(70000);
    // Frame and VDM lengths travel in two bytes, so 65536 does not fit and is refused.
    EXPECT_EQ(c.GetFrame(frame.data(), 65536), E_INVALIDARG);
    EXPECT_EQ(c.ReadVDMCmd(frame.data(), 65536), E_INVALIDARG);
    // Nothing to read cannot be asked for either.
    EXPECT_EQ(c.GetFrame(frame.data(), 0), E_INVALIDARG);
    EXPECT_EQ(c.ReadVDMCmd(frame.data(), 0), E_INVALIDARG);
    // Zero flash pages is refused the same way as a zero-length frame.
    EXPECT_EQ(c.ReadFlash(0x10, 0, frame.data()), E_INVALIDARG);
    EXPECT_EQ(c.m_lastHr.load(), E_INVALIDARG);
    ScriptedTransport old;
    Rig<OpenPlain> old_rig(0x0002, &old);
    // Below version 3 the frame limit is lower, and 4097 is already refused.
    EXPECT_EQ(old_rig.controller->GetFrame(frame.data(), 4097), E_INVALIDARG);
    EXPECT_EQ(old_rig.controller->GetFrame(frame.data(), 0), E_INVALIDARG);
    // Neither transport saw a single transfer in any of these cases.
    EXPECT_TRUE(script.transfers.empty());
    EXPECT_TRUE(old.transfers.empty());
}

TEST(BridgeProtocol, BurstWithStatusZeroIsAFailureThatRecordsNothing) {
    ScriptedTransport script;
    Rig<OpenPlain> rig(0x1581, &script);
    OpenPlain& c = *rig.controller;
    // Recording is switched on through the member directly, so the test can show that a refused
    // burst leaves it empty.
    c.m_recording = TRUE;
    script.replies = {Hex("4f52414b000000")};
    const uint8_t v[3] = {1, 2, 3};
    EXPECT_EQ(c.WriteRegisters(0x010, v, 3), E_UNEXPECTED);
    EXPECT_EQ(c.m_recordCount, 0u);
    // A burst read with status 0 still brings its values, which are not used.
    script.replies = {Hex("4f52414b000000aabbcc")};
    uint8_t values[3] = {9, 9, 9};
    // The status-0 reply carries aa bb cc, yet the caller's buffer keeps its 09 bytes.
    EXPECT_EQ(c.ReadRegisters(0x010, values, 3), E_UNEXPECTED);
    EXPECT_EQ(ToHex(values, 3), "090909");
}

TEST(RegisterRecorder, BurstAddressesStepUpOnBankZeroAndDownOnBankOne) {
    // Each case pairs a burst start address with the three register numbers, in hex, that the
    // recorder must list.
    struct Case {
        uintptr_t address;
        const char* addresses;
    } cases[] = {{0x110, "100f0e"}, {0x010, "101112"}, {0x0FF, "ff0001"}, {0x101, "0100ff"}};
    for (const Case& c : cases) {
        ScriptedTransport script;
        Rig<OpenPlain> rig(0x1581, &script);
        OpenPlain& controller = *rig.controller;
        controller.m_recording = TRUE;
        script.replies = {Ok()};
        const uint8_t v[3] = {0xA1, 0xA2, 0xA3};
        // Bank 0 counts up from the start register and bank 1 counts down, and both wrap within
        // one byte: 0x0FF records ff 00 01, and 0x101 records 01 00 ff.
        ASSERT_EQ(controller.WriteRegisters(c.address, v, 3), S_OK);
        EXPECT_EQ(ToHex(controller.m_recordAddr, controller.m_recordCount), c.addresses) << c.address;
        // The values are recorded in the order given, whichever way the addresses run.
        EXPECT_EQ(ToHex(controller.m_recordValue, 3), "a1a2a3");
    }
}

TEST(RegisterRecorder, StopsAtFiveHundredTwelveAndSkipsReadsAndFailures) {
    ScriptedTransport script;
    Rig<OpenPlain> rig(0x1581, &script);
    OpenPlain& c = *rig.controller;
    c.m_recording = TRUE;
    // The replies serve the good write, the read and the refused write, in that order.
    script.replies = {Ok(), Ok(7), Hex("4f52414b000000")};
    ASSERT_EQ(c.WriteRegister(0x40, 1), S_OK);
    uint8_t value;
    ASSERT_EQ(c.ReadRegister(0x40, &value), S_OK);
    EXPECT_EQ(c.WriteRegister(0x41, 2), E_UNEXPECTED);
    // Only the successful WriteRegister counts: the read is not recorded and the refused write
    // adds nothing.
    EXPECT_EQ(c.m_recordCount, 1u);
    // Two bursts of 255 bring the count to 511; the next burst of 3 records
    // one pair and switches recording off.
    Bytes values(255, 5);
    // One reply each for the two 255-register bursts, the three-register burst and the final
    // single write.
    script.replies = {Ok(), Ok(), Ok(), Ok()};
    ASSERT_EQ(c.WriteRegisters(0x000, values.data(), 255), S_OK);
    ASSERT_EQ(c.WriteRegisters(0x000, values.data(), 255), S_OK);
    EXPECT_EQ(c.m_recordCount, 511u);
    const uint8_t three[3] = {0x31, 0x32, 0x33};
    ASSERT_EQ(c.WriteRegisters(0x050, three, 3), S_OK);
    // 1 + 255 + 255 = 511 leaves one free slot, so 0x50 with 0x31 fills index 511, 0x51 and 0x52
    // are dropped, and recording switches off.
    EXPECT_EQ(c.m_recordCount, 512u);
    EXPECT_EQ(c.m_recording, FALSE);
    EXPECT_EQ(c.m_recordAddr[511], 0x50);
    EXPECT_EQ(c.m_recordValue[511], 0x31);
    // With recording off, a further good write leaves the count at 512.
    ASSERT_EQ(c.WriteRegister(0x60, 9), S_OK);
    EXPECT_EQ(c.m_recordCount, 512u);
}

// A listed write stops at the first entry that fails: the entries before
// it were done and stay recorded; the failing one and those after it are not.
TEST(RegisterRecorder, AListedWriteThatFailsMidwayKeepsItsEarlierEntries) {
    static const uint8_t list[3] = {0x10, 0x11, 0x12};
    const uint8_t values[3] = {0xA1, 0xA2, 0xA3};
    const struct {
        const char* why;
        std::vector<Bytes> replies;
        HRESULT expected;
        const char* line;
    } cases[] = {
        {"the second entry refused", {Ok(), Hex("4f52414b000000")}, E_UNEXPECTED,
         "CRealTekDeviceCtrlForYV982::WriteRegisters response[6] = 0"},
        {"no reply to the second entry", {Ok()}, E_FAIL,
         "CRealTekDeviceCtrlForYV982::WriteRegisters Write register 0x11 fail, hr = 80004005"},
    };
    for (const auto& c : cases) {
        ScriptedTransport script;
        script.replies.assign(c.replies.begin(), c.replies.end());
        Rig<OpenPlain> rig(0x1581, &script);
        OpenPlain& controller = *rig.controller;
        controller.m_recording = TRUE;
        const uintptr_t address = reinterpret_cast<uintptr_t>(list);
        // The listed write stops at the second entry, so no request for 0x12 is ever sent.
        EXPECT_EQ(controller.WriteRegisters(address, values, 3), c.expected) << c.why;
        EXPECT_EQ(controller.m_lastHr.load(), c.expected) << c.why;
        EXPECT_EQ(script.Writes(), (std::vector<std::string>{K + "6110a1", K + "6111a2"})) << c.why;
        // Only the first pair, 0x10 with 0xA1, stays recorded.
        EXPECT_EQ(ToHex(controller.m_recordAddr, controller.m_recordCount), "10") << c.why;
        EXPECT_EQ(ToHex(controller.m_recordValue, controller.m_recordCount), "a1") << c.why;
        // The trace differs by fault: a refused reply is reported by its byte index, a missing
        // reply by the register number and hr.
        EXPECT_EQ(rig.host.LogLines().back(), c.line) << c.why;
    }
}

TEST(ButtonIgnoreTimer, RepeatGoesOutBeforeAFrameOrInterruptReadOnceDue) {
    ScriptedTransport script;
    Rig<OpenPlain> rig(0x1581, &script);
    OpenPlain& c = *rig.controller;
    // The host clock is set to absolute milliseconds; the controller reads it to arm and check the
    // repeat deadline.
    rig.host.DriveClock(1000);
    script.replies = {Ok()};
    // Switching on sends a3 00 01, sets the interval to 500, and sets the deadline to now + 500 =
    // 1500.
    ASSERT_EQ(c.SetAutoIgnoreButton(TRUE), TRUE);
    EXPECT_EQ(script.Writes().back(), K + "a30001");
    EXPECT_EQ(c.m_ignoreInterval, 500u);
    EXPECT_EQ(c.m_ignoreDeadline, 1500u);

    uint32_t pending;
    // At 1499 the deadline has not come, so only the interrupt request goes out.
    rig.host.DriveClock(1499);
    script.replies = {Ok()};
    // Clearing the transfer log makes Writes() show only this call's requests.
    script.transfers.clear();
    ASSERT_EQ(c.ReadInterrupt(&pending), S_OK);
    EXPECT_EQ(script.Writes(), std::vector<std::string>{K + "050000"});

    // At exactly 1500 the repeat is due: a3 00 01 goes out first, then the interrupt request, and
    // the deadline moves to 1500 + 500 = 2000.
    rig.host.DriveClock(1500);
    script.replies = {Ok(), Ok()};
    script.transfers.clear();
    ASSERT_EQ(c.ReadInterrupt(&pending), S_OK);
    EXPECT_EQ(script.Writes(), (std::vector<std::string>{K + "a30001", K + "050000"}));
    EXPECT_EQ(c.m_ignoreDeadline, 2000u);

    // A refused repeat leaves the deadline: the next read tries again.
    rig.host.DriveClock(2100);
    // The first reply refuses the repeat and the second is the frame; the frame read still
    // succeeds.
    script.replies = {Hex("4f52414b000000"), Pattern(3990)};
    script.transfers.clear();
    Bytes frame(3990);
    ASSERT_EQ(c.GetFrame(frame.data(), 3990), S_OK);
    EXPECT_EQ(script.Writes(), (std::vector<std::string>{K + "a30001", K + "640f96"}));
    EXPECT_EQ(c.m_ignoreDeadline, 2000u);
    script.replies = {Ok(), Ok()};
    script.transfers.clear();
    // At 2100 the repeat succeeds, and the deadline becomes 2100 + 500 = 2600, counted from the
    // current clock rather than the old deadline.
    ASSERT_EQ(c.ReadInterrupt(&pending), S_OK);
    EXPECT_EQ(script.Writes(), (std::vector<std::string>{K + "a30001", K + "050000"}));
    EXPECT_EQ(c.m_ignoreDeadline, 2600u);

    // Off: the bridge is told to honour its button again.
    script.replies = {Ok()};
    script.transfers.clear();
    ASSERT_EQ(c.SetAutoIgnoreButton(FALSE), TRUE);
    EXPECT_EQ(script.Writes(), std::vector<std::string>{K + "a30000"});
    EXPECT_EQ(c.m_ignoreInterval, 0u);
    EXPECT_EQ(c.m_ignoreDeadline, 0u);
}

TEST(ButtonIgnoreTimer, OnlyFromVersion0x1560AndIgnoreWithoutIntervalKeepsTheDeadline) {
    // Below 0x1560 switching on returns FALSE and sends nothing.
    for (uint16_t version : {0x1550, 0x155F}) {
        ScriptedTransport script;
        Rig<OpenPlain> rig(version, &script);
        EXPECT_EQ(rig.controller->SetAutoIgnoreButton(TRUE), FALSE) << version;
        EXPECT_TRUE(script.transfers.empty());
    }
    for (uint16_t version : {0x1560, 0x1581, 0x2000}) {
        ScriptedTransport script;
        script.replies = {Ok()};
        Rig<OpenPlain> rig(version, &script);
        EXPECT_EQ(rig.controller->SetAutoIgnoreButton(TRUE), TRUE) << version;
    }
    ScriptedTransport script;
    Rig<OpenPlain> rig(0x1581, &script);
    script.replies = {Ok()};
    // IgnoreButton with FALSE as its second argument sends its command without arming a repeat, so
    // the deadline stays 0.
    ASSERT_EQ(rig.controller->IgnoreButton(TRUE, FALSE), S_OK);
    EXPECT_EQ(rig.controller->m_ignoreDeadline, 0u);
}

TEST(PlainReset, MissingReplyIsToleratedFromVersion0x300) {
    struct Case {
        uint16_t version;
        std::vector<Bytes> replies;
        HRESULT expected;
    } cases[] = {
        {0x0250, {}, E_FAIL},
        {0x0300, {}, S_OK},
        {0x1570, {}, S_OK},
        {0x1581, {Hex("4f52414c000001")}, E_UNEXPECTED},  // wrong signature
        {0x1581, {Hex("4f52414b000000")}, E_NOTIMPL},     // status not 1
        {0x0250, {Ok()}, S_OK},
    };
    for (const Case& c : cases) {
        ScriptedTransport script;
        script.replies.assign(c.replies.begin(), c.replies.end());
        Rig<OpenPlain> rig(c.version, &script);
        // Below 0x0300 a missing reply fails; from 0x0300 on it counts as success. A wrong
        // signature gives E_UNEXPECTED, but a status other than 1 gives E_NOTIMPL for this
        // command, unlike the others.
        EXPECT_EQ(rig.controller->ResetDevice(), c.expected) << c.version;
        EXPECT_EQ(rig.controller->m_lastHr.load(), c.expected) << c.version;
    }
}

TEST(BootScanRead, LengthZeroAndLongerThanTheBuffer) {
    {
        ScriptedTransport script;
        // A zero length announced gives S_FALSE and a size of 0, and no data read follows.
        script.replies = {Ok(0, 0)};
        Rig<OpenPlain> rig(0x1581, &script);
        uint8_t buffer[8];
        uint32_t size = 8;
        EXPECT_EQ(rig.controller->GetBootScan(buffer, &size), S_FALSE);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(script.transfers.size(), 2u);  // the request and its reply only
    }
    {
        // 5000 announced into 3990: all of it is read, the first 3990 kept.
        ScriptedTransport script;
        const Bytes data = Pattern(5000);
        // 0x88, 0x13 taken low byte first is 0x1388 = 5000.
        script.replies = {Ok(0x88, 0x13), data};
        Rig<OpenPlain> rig(0x1581, &script);
        Bytes buffer(3990);
        uint32_t size = 3990;
        EXPECT_EQ(rig.controller->GetBootScan(buffer.data(), &size), S_OK);
        EXPECT_EQ(size, 3990u);
        EXPECT_EQ(buffer, Bytes(data.begin(), data.begin() + 3990));
        // The data read asks for all 5000 bytes, though only 3990 fit the caller's buffer.
        EXPECT_EQ(script.transfers.back().length, 5000u);
    }
    {
        ScriptedTransport script;
        Rig<OpenPlain> rig(0x1580, &script);  // not the boot-scan SKU
        uint8_t buffer[8];
        uint32_t size = 8;
        // E_NOTIMPL comes back without any traffic and is stored as the last result.
        EXPECT_EQ(rig.controller->GetBootScan(buffer, &size), E_NOTIMPL);
        EXPECT_EQ(rig.controller->m_lastHr.load(), E_NOTIMPL);
        EXPECT_TRUE(script.transfers.empty());
    }
}

TEST(ControllerConstruction, NullCallbackLeavesNoMagicAndNoBounceBuffer) {
    HRESULT result = S_OK;
    // With no transfer callback the constructor reports E_POINTER, and it never writes the magic
    // into m_request.
    OpenPlain c(0x0002, nullptr, kDevice, &result);
    EXPECT_EQ(result, E_POINTER);
    EXPECT_EQ(c.m_lastHr.load(), E_POINTER);
    EXPECT_EQ(ToHex(c.m_request, 4), "00000000");
    HRESULT ok = E_FAIL;
    // 0x1581 turns on both the boot-scan and the auto-ignore flags; BootScanRead shows that 0x1580
    // lacks boot scan.
    OpenPlain d(0x1581, DeviceTransferCallback, kDevice, &ok);
    EXPECT_EQ(ok, S_OK);
    EXPECT_EQ(ToHex(d.m_request, 4), K);
    EXPECT_EQ(d.m_bootScanSku, TRUE);
    EXPECT_EQ(d.m_autoIgnoreSupported, TRUE);
}

}  // namespace

namespace {

TEST(BridgeProtocol, ARefusedFrameReadSendsNotEvenTheButtonRepeat) {
    ScriptedTransport script;
    Rig<OpenPlain> rig(0x1581, &script);
    rig.host.DriveClock(1000);
    script.replies = {Ok()};
    ASSERT_EQ(rig.controller->SetAutoIgnoreButton(TRUE), TRUE);
    // At 5000 the clock is well past the 1500 deadline.
    rig.host.DriveClock(5000);  // the repeat is due
    script.transfers.clear();
    Bytes frame(70000);
    // The length check comes before the repeat, so an invalid read sends nothing at all.
    EXPECT_EQ(rig.controller->GetFrame(frame.data(), 65536), E_INVALIDARG);
    EXPECT_TRUE(script.transfers.empty());
}

TEST(BridgeProtocol, FirmwareStepsLongerThanTheirParameterByteAreRefused) {
    ScriptedTransport script;
    Rig<OpenPlain> rig(0x1581, &script);
    Bytes trailer(300, 1);
    // The finish step carries its length in one parameter byte, so 300 is refused before any
    // transfer.
    EXPECT_EQ(rig.controller->OTAFirmwareFinish(trailer.data(), 300), E_INVALIDARG);
    EXPECT_TRUE(script.transfers.empty());
}

TEST(RegisterRecorder, SwitchedOnAgainWhenFullItRecordsNothingMore) {
    ScriptedTransport script;
    Rig<OpenPlain> rig(0x1581, &script);
    OpenPlain& c = *rig.controller;
    c.m_recording = TRUE;
    c.m_recordCount = 512;  // full, as the device might leave it
    script.replies = {Ok()};
    // With the count already at capacity, a good write adds nothing even though recording is on.
    ASSERT_EQ(c.WriteRegister(0x10, 1), S_OK);
    EXPECT_EQ(c.m_recordCount, 512u);
}

// The controller's trace lines: errors at level 2 and information at level 4,
// both under flag 0x8.
TEST(BridgeTraces, ErrorAndInformationLinesFollowTheGates) {
    struct Gate {
        uint32_t level;
        uint32_t flags;
        bool error_line;
        bool information_line;
    } gates[] = {{2, 0x8, true, false}, {1, 0x8, false, false}, {4, 0x8, true, true},
                 {5, 0x10000, false, false}, {0xFFFFFFFF, 0xFFFFFFFF, true, true}};
    // The trace gates are globals. They are saved here and put back before any EXPECT, so a
    // failing case cannot leave them changed for later tests.
    const uint32_t level = g_traceLevel;
    const uint32_t flags = g_traceFlags;
    for (const Gate& g : gates) {
        ScriptedTransport script;
        Rig<OpenPlain> rig(0x1581, &script);
        g_traceLevel = g.level;
        g_traceFlags = g.flags;
        // GetGPIO with status 0 produces exactly one error line when its gate is open.
        script.replies = {Hex("4f52414b000000")};
        uint8_t value;
        rig.controller->GetGPIO(&value);
        const size_t error_lines = rig.host.LogLines().size();
        script.replies = {Ok()};
        // A successful IgnoreButton(TRUE, FALSE) produces one information line, counted as the
        // log's growth beyond the error lines.
        rig.controller->IgnoreButton(TRUE, FALSE);
        const size_t information_lines = rig.host.LogLines().size() - error_lines;
        g_traceLevel = level;
        g_traceFlags = flags;
        EXPECT_EQ(error_lines, g.error_line ? 1u : 0u) << g.level << "/" << g.flags;
        EXPECT_EQ(information_lines, g.information_line ? 1u : 0u) << g.level << "/" << g.flags;
    }
}

}  // namespace
