// The TLS server channel against an independent peer: the openssl s_client
// program, with the pre-shared key and the one suite at TLS 1.2, over a
// loopback socket. It sends a command; the channel answers it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bridge/tls_server_channel.h"
#include "platform/provisioned_settings.h"
#include "tests/support/test_support.h"

namespace {

int SendOnSocket(void* context, const unsigned char* buffer, size_t length) {
    const ssize_t n = send(*static_cast<int*>(context), buffer, length, MSG_NOSIGNAL);
    return n < 0 ? -1 : static_cast<int>(n);
}

int ReceiveOnSocket(void* context, unsigned char* buffer, size_t length) {
    const ssize_t n = recv(*static_cast<int*>(context), buffer, length, 0);
    return n < 0 ? -1 : static_cast<int>(n);
}

struct Child {
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;
};

Child StartClient(int port, const std::string& psk_hex, const std::string& identity) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return {};
    const std::string connect = "127.0.0.1:" + std::to_string(port);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(in[1]);
        close(out[0]);
        execlp("openssl", "openssl", "s_client", "-connect", connect.c_str(), "-tls1_2", "-cipher",
               "PSK-AES128-CBC-SHA256", "-psk", psk_hex.c_str(), "-psk_identity", identity.c_str(),
               "-quiet", "-nocommands", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    return {pid, in[1], out[0]};
}

TEST(TlsServerChannel, AnswersOpensslSClientWithThePreSharedKey) {
    const provisioned_settings& keys = provisioned();
    const std::string identity(reinterpret_cast<const char*>(keys.tls_psk_identity), 16);
    // Provisioning draws identities without a NUL, so a command line can
    // carry them.
    ASSERT_EQ(identity.find('\0'), std::string::npos);

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    Child child = StartClient(ntohs(address.sin_port), test::ToHex(keys.tls_psk, 64), identity);
    ASSERT_GT(child.pid, 0);
    pollfd waiting = {listener, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 10000), 1) << "s_client did not connect";
    int connection = accept(listener, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    const timeval limit = {10, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    // The command goes in on s_client's input; it sends it after the handshake.
    const uint8_t request[7] = {'K', 'A', 'R', 'O', 0x03, 0x00, 0x00};
    ASSERT_EQ(write(child.to_child, request, 7), 7);

    ssl_server_context channel;
    ssl_server_construct(&channel);
    ASSERT_EQ(ssl_server_setup(&channel, &connection), 0);
    ASSERT_EQ(ssl_server_handshake(&channel, SendOnSocket, ReceiveOnSocket), 0);
    uint8_t received[7] = {};
    ASSERT_EQ(ssl_server_read(&channel, received, 7), 7);
    EXPECT_EQ(std::memcmp(received, request, 7), 0);
    const uint8_t reply[7] = {'O', 'R', 'A', 'K', 0x00, 0x5A, 0x01};
    ASSERT_EQ(ssl_server_write(&channel, reply, 7), 7);

    // s_client prints what it received.
    std::vector<uint8_t> output;
    while (output.size() < 7) {
        pollfd readable = {child.from_child, POLLIN, 0};
        if (poll(&readable, 1, 10000) != 1) break;
        uint8_t chunk[64];
        const ssize_t n = read(child.from_child, chunk, sizeof chunk);
        if (n <= 0) break;
        output.insert(output.end(), chunk, chunk + n);
    }
    EXPECT_EQ(output, std::vector<uint8_t>(reply, reply + 7));

    ssl_server_free(&channel);
    close(connection);
    close(listener);
    close(child.to_child);
    close(child.from_child);
    kill(child.pid, SIGTERM);
    int status = 0;
    waitpid(child.pid, &status, 0);
}

}  // namespace
