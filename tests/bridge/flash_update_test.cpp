// Flash pages, the update marker, the boot-scan record and the firmware
// update, against the simulated bridge in plain transfers.
#include <gtest/gtest.h>

#include "bridge/bridge_protocol.h"
#include "bridge/crc16.h"
#include "tests/bridge/bridge_test_support.h"

namespace {

using namespace bridge_test;

// Known answers from outside the code: the published check value of
// CRC-16/KERMIT, entries of the reflected CCITT table as RFC 1662 prints it
// (its fcstab; the table of one step per byte), and values computed with
// Python's binascii.crc_hqx (CRC-16/XMODEM) over bit-reversed bytes, whose
// bit-reversed result is CRC-16/KERMIT.
TEST(Crc16Kermit, KnownAnswers) {
    const struct {
        const char* hex;
        uint16_t crc;
    } cases[] = {
        {"", 0x0000},
        {"313233343536373839", 0x2189},  // "123456789"
        {"41", 0x538D},                  // "A"
        {"00000000", 0x0000},
        {"ffffffff", 0xF399},
    };
    for (const auto& c : cases) {
        const Bytes data = Hex(c.hex);
        EXPECT_EQ(crc16_kermit(data.data(), data.size()), c.crc) << c.hex;
    }
    // Every byte value from 0 to 255, once each and in order.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(crc16_kermit(all.data(), all.size()), 0xD841);

    const struct {
        unsigned index;
        uint16_t entry;
    } fcstab[] = {{0x00, 0x0000}, {0x01, 0x1189}, {0x02, 0x2312}, {0x07, 0x74BF},
                  {0x10, 0x1081}, {0x80, 0x8408}, {0xFF, 0x0F78}};
    // Entry 0x80 of the table must equal 0x8408, the same constant that the bitwise loop of
    // FirmwareImage applies.
    const uint16_t* table = crc16_kermit_table();
    for (const auto& t : fcstab) EXPECT_EQ(table[t.index], t.entry) << t.index;
}

TEST(Flash, PagesRoundTripAndRangesBeyondTheLastPageAreRefusedUnsent) {
    // Bridge version 0x1581 takes boot-scan records; 0x1580 answers E_NOTIMPL, as a later test
    // shows.
    PlainSimRig rig(0x1581);
    OpenPlain& c = rig.controller();
    const Bytes last = Pattern(256, 42);
    // Page 255 is the last page that can be written whole, and every page holds 256 bytes.
    ASSERT_EQ(c.WriteFlash(255, 1, last.data()), S_OK);
    Bytes page(256);
    ASSERT_EQ(c.ReadFlash(255, 1, page.data()), S_OK);
    EXPECT_EQ(page, last);
    // The command count is taken before the two refused calls; comparing it afterwards shows
    // neither refused call reached the bridge.
    const size_t before = rig.bridge->commands().size();
    Bytes two(512);
    // Pages 255 and 256 run past the last page: the read is refused with E_INVALIDARG. The write
    // of pages 200 to 256 (200 + 57 = 257) is refused with E_OUTOFMEMORY, which m_lastHr keeps and
    // the last log line names.
    EXPECT_EQ(c.ReadFlash(255, 2, two.data()), E_INVALIDARG);
    Bytes many(57 * 256);
    EXPECT_EQ(c.WriteFlash(200, 57, many.data()), E_OUTOFMEMORY);
    EXPECT_EQ(c.m_lastHr.load(), E_OUTOFMEMORY);
    EXPECT_EQ(rig.bridge->commands().size(), before);
    EXPECT_NE(rig.host().LogLines().back().find("overflow Start(200) Count(57)"), std::string::npos);
}

TEST(Flash, UpdateMarkerIsTheFirstTwelveBytesOfPageA0) {
    PlainSimRig rig(0x1581);
    OpenPlain& c = rig.controller();
    // The marker sits at byte offset 0xA0 * 256 = 40960 of the simulated flash.
    uint8_t* marker = rig.bridge->flash().data() + 0xA0 * 256;
    marker[12] = 0x00;  // beyond the twelve: not looked at
    EXPECT_EQ(c.CheckLastUpdate(), 0);
    // Changing a byte inside the first twelve turns the answer from 0 to 1.
    marker[5] = 0xFE;
    EXPECT_EQ(c.CheckLastUpdate(), 1);
    // A failing flash read gives E_FAIL rather than 0 or 1.
    rig.bridge->InjectFault(sim::BridgeFault::kFailRead);
    EXPECT_EQ(c.CheckLastUpdate(), E_FAIL);
}

TEST(BootScanRecord, LayoutChecksumAndPages) {
    PlainSimRig rig(0x1581);
    OpenPlain& c = rig.controller();
    const Bytes id = Pattern(16, 0x40);
    // No pairs, no image: L = 21, one page, zeros after offset 25.
    ASSERT_EQ(c.SetBootScanRecord(id.data(), nullptr, nullptr, 0, nullptr), S_OK);
    // The record starts at page 0xE0.
    const uint8_t* flash = rig.bridge->flash().data() + 0xE0 * 256;
    EXPECT_EQ(flash[0], 1);
    // The little-endian length L at bytes 2 and 3 covers bytes 4 onward: 16 id bytes, two 2-byte
    // fields and the pair count, so 16 + 2 + 2 + 1 = 21.
    EXPECT_EQ(flash[2] | flash[3] << 8, 21);
    EXPECT_EQ(Bytes(flash + 4, flash + 20), id);
    // Bytes 20 and 21 hold 3990 even without an image; 3990 is also the image length in the second
    // record.
    EXPECT_EQ(flash[20] | flash[21] << 8, 3990);
    EXPECT_EQ(flash[22] | flash[23] << 8, 0);
    EXPECT_EQ(flash[24], 0);
    for (int i = 25; i < 256; ++i) ASSERT_EQ(flash[i], 0) << i;
    EXPECT_EQ(flash[256], 0xFF);  // the next page untouched
    // The checksum rule: byte 1 plus bytes 4 to 4 + L - 1 sum to zero modulo 256.
    uint8_t sum = flash[1];
    for (int i = 4; i < 25; ++i) sum = static_cast<uint8_t>(sum + flash[i]);
    EXPECT_EQ(sum, 0);
    // Without an image the record never matches.
    EXPECT_EQ(c.CheckBootScanRecord(id.data()), E_FAIL);

    // 20 pairs and an image: L = 4051, sixteen pages, checksum over all.
    Bytes addresses(20), values(20);
    // Pairs are stored interleaved from byte 25 as address then value, which is why flash[25] is
    // 0x10 and flash[26] is 0x80. The image follows at 25 + 2 * 20 = 65.
    for (int i = 0; i < 20; ++i) {
        addresses[i] = static_cast<uint8_t>(0x10 + i);
        values[i] = static_cast<uint8_t>(0x80 + i);
    }
    const Bytes image = Pattern(3990, 9);
    const size_t writes = rig.bridge->commands().size();
    // L = 21 + 2 * 20 + 3990 = 4051. With the 4-byte head that makes 4055 bytes, which needs 16
    // pages of 256.
    ASSERT_EQ(c.SetBootScanRecord(id.data(), addresses.data(), values.data(), 20, image.data()), S_OK);
    // The first command after this point is the flash write: command 0x81, with the start page in
    // param1 and the page count in param2.
    const auto& command = rig.bridge->commands()[writes];
    EXPECT_EQ(command.command, 0x81);
    EXPECT_EQ(command.param1, 0xE0);
    EXPECT_EQ(command.param2, 16);
    EXPECT_EQ(flash[2] | flash[3] << 8, 4051);
    EXPECT_EQ(flash[24], 20);
    EXPECT_EQ(flash[25], 0x10);
    EXPECT_EQ(flash[26], 0x80);
    EXPECT_EQ(Bytes(flash + 65, flash + 65 + 3990), image);
    sum = flash[1];
    for (int i = 4; i < 4 + 4051; ++i) sum = static_cast<uint8_t>(sum + flash[i]);
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(c.CheckBootScanRecord(id.data()), S_OK);
    Bytes other = id;
    // Flipping one bit of the last id byte is enough for a mismatch.
    other[15] ^= 1;
    EXPECT_EQ(c.CheckBootScanRecord(other.data()), E_FAIL);
}

TEST(BootScanRecord, KeepsAtMost255PairsAndCountsOnlyThose) {
    PlainSimRig rig(0x1581);
    const Bytes id = Pattern(16);
    // 512 pairs are offered, but only 255 are kept. Without an image, L counts only those pairs:
    // 21 + 2 * 255 = 531.
    Bytes addresses(512, 0x11), values(512, 0x22);
    ASSERT_EQ(rig.controller().SetBootScanRecord(id.data(), addresses.data(), values.data(), 512,
                                                 nullptr),
              S_OK);
    const uint8_t* flash = rig.bridge->flash().data() + 0xE0 * 256;
    EXPECT_EQ(flash[24], 255);
    EXPECT_EQ(flash[2] | flash[3] << 8, 21 + 2 * 255);
}

TEST(BootScanRecord, OnlyOnTheBootScanSku) {
    // On 0x1580 both calls answer E_NOTIMPL and nothing at all is sent to the bridge.
    PlainSimRig rig(0x1580);
    const Bytes id = Pattern(16);
    EXPECT_EQ(rig.controller().SetBootScanRecord(id.data(), nullptr, nullptr, 0, nullptr), E_NOTIMPL);
    EXPECT_EQ(rig.controller().CheckBootScanRecord(id.data()), E_NOTIMPL);
    EXPECT_EQ(rig.controller().m_lastHr.load(), E_NOTIMPL);
    EXPECT_TRUE(rig.bridge->commands().empty());
}

// The fields are the simulated bridge version, the version characters put into the image, the
// chunk count, a change to the size passed, and whether the CRC is right. The last two are the
// expected result and the flag after the call.
struct UpdateCase {
    const char* name;
    uint16_t bridge;
    const char* version;
    uint32_t chunks;
    int size_delta;
    bool good_crc;
    HRESULT expected;
    uint32_t flag;
};

TEST(FirmwareUpdate, DecisionTable) {
    const UpdateCase cases[] = {
        {"newer, same SKU", 0x1571, "1581", 1, 0, true, 1, 1},
        {"same version", 0x1571, "1571", 1, 0, true, 0, 1},
        {"older version", 0x1571, "1561", 1, 0, true, 0, 1},
        {"other SKU", 0x1571, "1580", 1, 0, true, E_UNEXPECTED, 0},
        {"version not hexadecimal", 0x1571, "15G1", 1, 0, true, E_UNEXPECTED, 1},
        {"size one short", 0x1571, "1581", 1, -1, true, E_UNEXPECTED, 1},
        {"CRC wrong", 0x1571, "1581", 1, 0, false, E_UNEXPECTED, 1},
        {"flag starts at 0 below 0x300", 0x0251, "0261", 1, 0, true, 1, 0},
        {"strtol reads a hex prefix", 0x0001, "0x21", 1, 0, true, 1, 0},
        {"a sign makes no version", 0x158F, "-001", 1, 0, true, E_UNEXPECTED, 1},
    };
    for (const UpdateCase& c : cases) {
        PlainSimRig rig(c.bridge);
        Bytes image = FirmwareImage(c.version, c.chunks, c.good_crc);
        const uint32_t size = static_cast<uint32_t>(image.size() + c.size_delta);
        // 77 marks a flag the call left alone; every case expects 0 or 1, so the call writes the
        // flag even when it refuses.
        uint32_t flag = 77;
        const size_t before = rig.bridge->commands().size();
        // With FALSE the call only decides: even an answer of 1 sends nothing of the image.
        EXPECT_EQ(rig.controller().CheckVersionAndUpdate(image.data(), size, &flag, FALSE), c.expected)
            << c.name;
        EXPECT_EQ(flag, c.flag) << c.name;
        EXPECT_EQ(rig.controller().m_lastHr.load(), c.expected) << c.name;
        // Only the marker page was read: nothing of the image was sent.
        EXPECT_EQ(rig.bridge->commands().size(), before + 1) << c.name;
    }
}

TEST(FirmwareUpdate, PayloadLengthMustBeWholeChunksAndSizeAtLeastTheOverhead) {
    PlainSimRig rig(0x1571);
    Bytes image = FirmwareImage("1581", 1);
    // Bytes 2 to 4 hold the big-endian payload length; 0x000FFF is not a whole 4096-byte chunk.
    // The size passed, 4095 + 46 (14 header plus 32 trailer bytes), is the 4141 the log names.
    image[4] = 0xFF;  // payload length 4095 (0x000FFF)
    image[3] = 0x0F;
    uint32_t flag = 0;
    EXPECT_EQ(rig.controller().CheckVersionAndUpdate(image.data(), 4095 + 46, &flag, FALSE), E_UNEXPECTED);
    EXPECT_NE(rig.host().LogLines().back().find("invalid size 4141"), std::string::npos);
    // 45 bytes is one short of the 46-byte overhead.
    uint8_t tiny[45] = {};
    EXPECT_EQ(rig.controller().CheckVersionAndUpdate(tiny, 45, &flag, FALSE), E_UNEXPECTED);
}

TEST(FirmwareUpdate, TransferSendsHeaderChunksAndTrailer) {
    PlainSimRig rig(0x1571);
    const Bytes image = FirmwareImage("1581", 2);
    // 14 + 2 * 4096 + 32 = 8238.
    ASSERT_EQ(image.size(), 8238u);
    uint32_t flag = 0;
    EXPECT_EQ(rig.controller().CheckVersionAndUpdate(image.data(), 8238, &flag, TRUE), 1);
    std::vector<std::string> steps;
    for (const auto& c : rig.bridge->commands()) {
        if (c.command == 0x99) steps.push_back(ToHex(&c.param1, 1) + ToHex(&c.param2, 1));
    }
    // The steps are the header (0x0e = 14), two chunks at 0x10 each, and the trailer (0x20 = 32).
    EXPECT_EQ(steps, (std::vector<std::string>{"010e", "0210", "0210", "0420"}));
    // The bridge took the image; it runs after a reset, and until then a
    // further update is refused.
    EXPECT_EQ(rig.controller().CheckLastUpdate(), 1);
    EXPECT_EQ(rig.controller().CheckVersionAndUpdate(image.data(), 8238, &flag, TRUE), E_UNEXPECTED);
    EXPECT_NE(rig.host().LogLines().back().find("last update fail"), std::string::npos);
    // After the reset the simulated bridge runs 0x1581, and the marker reads 0 again.
    EXPECT_EQ(rig.controller().ResetDevice(), S_OK);
    EXPECT_EQ(rig.bridge->firmware_version(), 0x1581);
    EXPECT_EQ(rig.controller().CheckLastUpdate(), 0);
}

TEST(FirmwareUpdate, ARefusedChunkEndsTheUpdate) {
    PlainSimRig rig(0x1571);
    const Bytes image = FirmwareImage("1581", 3);
    // Replies: header, chunk 1 pass; chunk 2 gets status 0.
    rig.bridge->InjectFault(sim::BridgeFault::kStatusZero, 1, 2);
    uint32_t flag = 0;
    EXPECT_EQ(rig.controller().CheckVersionAndUpdate(image.data(), static_cast<uint32_t>(image.size()),
                                                     &flag, TRUE),
              E_UNEXPECTED);
    EXPECT_EQ(rig.controller().m_lastHr.load(), E_UNEXPECTED);
    int chunks = 0, trailers = 0;
    for (const auto& c : rig.bridge->commands()) {
        if (c.command == 0x99 && c.param1 == 2) ++chunks;
        if (c.command == 0x99 && c.param1 == 4) ++trailers;
    }
    // Chunk 1 and the refused chunk 2 went out; chunk 3 and the trailer never did, so the firmware
    // version is unchanged.
    EXPECT_EQ(chunks, 2);
    EXPECT_EQ(trailers, 0);
    EXPECT_EQ(rig.bridge->firmware_version(), 0x1571);
    Bytes short_chunk(100);
    // A 100-byte buffer is refused outright with E_INVALIDARG.
    EXPECT_EQ(rig.controller().OTAFirmwareUpdate(short_chunk.data(), 100), E_INVALIDARG);
}

}  // namespace
