// The older bridges' plain transfers from a second host thread: while a
// reset or an update runs in pass-through, held by the host or by the test,
// no command of another thread crosses the link, in the clear or otherwise.
#include <gtest/gtest.h>

#include <chrono>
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

// A controller whose interrupt read, on a thread that asked for it, first
// waits for the test's go. The older bridge's update reads the interrupt
// status as its probe once it is in pass-through, with none of its commands
// under way: the update stops there.
class ProbeHeld : public OpenTls {
public:
    using OpenTls::OpenTls;
    HRESULT ReadInterrupt(uint32_t* pending) override {
        if (t_hold) {
            t_hold = false;
            reached.Set();
            (void)go.WaitFor(std::chrono::seconds(20));
        }
        return OpenTls::ReadInterrupt(pending);
    }

    static inline thread_local bool t_hold = false;
    test::Done reached;
    test::Done go;
};

TEST(PassThrough, NoOtherCallerSeesThePlainTransfersOfAnUpdate) {
    SimRigOf<ProbeHeld> rig(0x1570);
    ProbeHeld& c = rig.controller();
    const Bytes image = FirmwareImage("1580", 1);
    const size_t commands = rig.bridge->commands().size();

    HRESULT update = E_UNEXPECTED;
    uint32_t flag = 0;
    std::thread updating([&] {
        test::ScopedOcallTable ocalls(sim::SimHost::OcallTable());
        ProbeHeld::t_hold = true;
        update = c.CheckVersionAndUpdate(image.data(), static_cast<uint32_t>(image.size()), &flag, TRUE);
    });
    ASSERT_TRUE(c.reached.WaitFor(std::chrono::seconds(20)));
    EXPECT_EQ(c.m_tlsState, TLS_STATE_PASS_THROUGH);
    HRESULT read = E_UNEXPECTED;
    test::Done read_back;
    std::thread reading([&] {
        test::ScopedOcallTable ocalls(sim::SimHost::OcallTable());
        uint32_t pending = 0;
        read = c.ReadInterrupt(&pending);
        read_back.Set();
    });
    // Time for the read to cross a hundred times over, were it let through.
    (void)read_back.WaitFor(std::chrono::seconds(1));
    c.go.Set();
    updating.join();
    reading.join();

    EXPECT_EQ(update, 1);
    EXPECT_EQ(c.m_updated, TRUE);
    // The update's probe and image went in the clear; the read, once the
    // update was over, found no channel and sent nothing.
    EXPECT_EQ(read, HRESULT_DEVICE_NOT_READY);
    size_t interrupt_reads = 0;
    for (size_t i = commands; i < rig.bridge->commands().size(); ++i) {
        if (rig.bridge->commands()[i].command == CMD_READ_INTERRUPT) ++interrupt_reads;
    }
    EXPECT_EQ(interrupt_reads, 1u) << "only the update's probe reads the interrupt status";
}

}  // namespace
