// The older bridges' plain transfers from a second host thread: while a
// reset runs in pass-through, with the host holding one of its ocalls, no
// command of another thread crosses the link, in the clear or otherwise.
#include <gtest/gtest.h>

#include <thread>

#include "enclave/enclave_interface.h"
#include "tests/bridge/bridge_test_support.h"
#include "tests/support/ocall_hold.h"

namespace {

using namespace bridge_test;

TEST(PassThrough, NoOtherCallerSeesThePlainTransfersOfAReset) {
    SimRig rig(0x1570);
    OpenTls& c = rig.controller();
    const Bytes image = FirmwareImage("1580", 1);
    uint32_t flag = 0;
    ASSERT_EQ(c.CheckVersionAndUpdate(image.data(), static_cast<uint32_t>(image.size()), &flag, TRUE), 1);
    ASSERT_EQ(c.m_updated, TRUE);
    const size_t commands = rig.bridge->commands().size();

    // The plain reset's trace line is held: the reset is past its register
    // writes, in pass-through, and has not sent its reset command yet.
    test::OcallHold hold(&rig.host(), [](uint32_t index, const std::string& line) {
        return index == OCALL_PRINT_STRING && line == "CRealTekDeviceCtrlForYV982::ResetDevice";
    });
    HRESULT reset = E_UNEXPECTED;
    std::thread resetting([&] {
        test::ScopedOcallTable ocalls(sim::SimHost::OcallTable());
        test::OcallHold::MarkThisThread();
        reset = c.ResetDevice();
    });
    ASSERT_TRUE(hold.WaitUntilHeld());
    const size_t during_reset = rig.bridge->commands().size();
    HRESULT read = E_UNEXPECTED;
    std::thread reading([&] {
        test::ScopedOcallTable ocalls(sim::SimHost::OcallTable());
        uint32_t pending = 0;
        read = c.ReadInterrupt(&pending);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.bridge->commands().size(), during_reset);
    hold.Release();
    resetting.join();
    reading.join();

    EXPECT_EQ(reset, S_OK);
    // The reset's own commands went in the clear; the read, once the reset
    // was over, found no channel and sent nothing.
    EXPECT_EQ(read, HRESULT_DEVICE_NOT_READY);
    for (size_t i = commands; i < rig.bridge->commands().size(); ++i) {
        EXPECT_NE(rig.bridge->commands()[i].command, CMD_READ_INTERRUPT) << i;
    }
}

}  // namespace
