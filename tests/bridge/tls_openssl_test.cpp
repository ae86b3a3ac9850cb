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
    int errors = -1;  // what s_client reports on its error output
};

Child StartClient(int port, const std::string& psk_hex, const std::string& identity,
                  const char* cipher) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
    const std::string connect = "127.0.0.1:" + std::to_string(port);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(in[1]);
        close(out[0]);
        close(err[0]);
        execlp("openssl", "openssl", "s_client", "-connect", connect.c_str(), "-tls1_2", "-cipher",
               cipher, "-psk", psk_hex.c_str(), "-psk_identity", identity.c_str(), "-quiet",
               "-nocommands", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    return {pid, in[1], out[0], err[0]};
}

// Everything a child writes to `fd` until it closes it (or 10 s pass).
std::string ReadAll(int fd) {
    std::string text;
    for (;;) {
        pollfd readable = {fd, POLLIN, 0};
        if (poll(&readable, 1, 10000) != 1) break;
        char chunk[256];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

// An s_client connected to a loopback listener, with the accepted socket.
struct Session {
    Session(const std::string& psk_hex, const std::string& identity, const char* cipher) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener < 0 ||
            bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 1) != 0) {
            return;
        }
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        child = StartClient(ntohs(address.sin_port), psk_hex, identity, cipher);
        pollfd waiting = {listener, POLLIN, 0};
        if (child.pid <= 0 || poll(&waiting, 1, 10000) != 1) return;
        connection = accept(listener, nullptr, nullptr);
        const timeval limit = {10, 0};
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Session() {
        if (connection >= 0) close(connection);
        if (listener >= 0) close(listener);
        if (child.pid > 0) {
            close(child.to_child);
            close(child.from_child);
            close(child.errors);
            kill(child.pid, SIGTERM);
            int status = 0;
            waitpid(child.pid, &status, 0);
        }
    }

    int listener = -1;
    int connection = -1;
    Child child;
};

std::string Identity() {
    const provisioned_settings& keys = provisioned();
    return std::string(reinterpret_cast<const char*>(keys.tls_psk_identity), 16);
}

std::string PskHex() { return test::ToHex(provisioned().tls_psk, 64); }

constexpr char kSuite[] = "PSK-AES128-CBC-SHA256";

TEST(TlsServerChannel, AnswersOpensslSClientWithThePreSharedKey) {
    // Provisioning draws identities without a NUL, so a command line can
    // carry them.
    ASSERT_EQ(Identity().find('\0'), std::string::npos);
    Session session(PskHex(), Identity(), kSuite);
    ASSERT_GE(session.connection, 0) << "s_client did not connect";

    // The command goes in on s_client's input; it sends it after the handshake.
    const uint8_t request[7] = {'K', 'A', 'R', 'O', 0x03, 0x00, 0x00};
    ASSERT_EQ(write(session.child.to_child, request, 7), 7);

    ssl_server_context channel;
    ssl_server_construct(&channel);
    ASSERT_EQ(ssl_server_setup(&channel, &session.connection), 0);
    ASSERT_EQ(ssl_server_handshake(&channel, SendOnSocket, ReceiveOnSocket), 0);
    uint8_t received[7] = {};
    ASSERT_EQ(ssl_server_read(&channel, received, 7), 7);
    EXPECT_EQ(std::memcmp(received, request, 7), 0);
    const uint8_t reply[7] = {'O', 'R', 'A', 'K', 0x00, 0x5A, 0x01};
    ASSERT_EQ(ssl_server_write(&channel, reply, 7), 7);

    // s_client prints what it received.
    std::vector<uint8_t> output;
    while (output.size() < 7) {
        pollfd readable = {session.child.from_child, POLLIN, 0};
        if (poll(&readable, 1, 10000) != 1) break;
        uint8_t chunk[64];
        const ssize_t n = read(session.child.from_child, chunk, sizeof chunk);
        if (n <= 0) break;
        output.insert(output.end(), chunk, chunk + n);
    }
    EXPECT_EQ(output, std::vector<uint8_t>(reply, reply + 7));
    ssl_server_free(&channel);
}

// A client that offers only another suite, or names another identity with
// the right key, is refused: the handshake answers -1, the channel then
// moves nothing, and s_client reports the alert the channel sent (TLS alert
// 40, handshake_failure, for no shared suite; 115, unknown_psk_identity,
// RFC 4279, for the identity).
TEST(TlsServerChannel, RefusesAnotherSuiteAndAnotherIdentityFromOpensslSClient) {
    const struct {
        const char* why;
        const char* cipher;
        std::string identity;
        const char* alert;
    } cases[] = {
        {"another suite", "PSK-AES256-CBC-SHA384", Identity(), "SSL alert number 40"},
        {"another identity", kSuite, "another-client", "SSL alert number 115"},
    };
    for (const auto& c : cases) {
        Session session(PskHex(), c.identity, c.cipher);
        ASSERT_GE(session.connection, 0) << c.why << ": s_client did not connect";
        ssl_server_context channel;
        ssl_server_construct(&channel);
        ASSERT_EQ(ssl_server_setup(&channel, &session.connection), 0) << c.why;
        EXPECT_EQ(ssl_server_handshake(&channel, SendOnSocket, ReceiveOnSocket), -1) << c.why;
        EXPECT_EQ(channel.done, 0) << c.why;
        uint8_t buffer[7] = {};
        EXPECT_EQ(ssl_server_read(&channel, buffer, 7), -1) << c.why;
        EXPECT_EQ(ssl_server_write(&channel, buffer, 7), -1) << c.why;
        ssl_server_free(&channel);
        close(session.connection);
        session.connection = -1;
        const std::string errors = ReadAll(session.child.errors);
        EXPECT_NE(errors.find(c.alert), std::string::npos) << c.why << ": " << errors;
    }
}

}  // namespace
