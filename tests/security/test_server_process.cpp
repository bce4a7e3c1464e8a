// The application server's own process under attack: what it holds in
// memory (as the kernel counts it) and what it writes to its log.
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "net_support.h"
#include "security_support.h"

namespace {

constexpr qint64 MiB = 1024 * 1024;

// Requests of a few hundred bytes cost no room for the largest frame: the
// server's address space never grows by the frame bound (64 MiB) while an
// operator works.
TEST(ServerProcessTest, SmallRequestsTakeNoRoomForTheLargestFrame)
{
    TSecureServer fixture; // only its database file
    TServerProcess server(fixture.DbPath(), {"--workers", "1"});
    ASSERT_NE(server.Port(), 0);
    auto client = Client(server.Port(), Login(Sec::Operador, Sec::Senha));
    client->Open();
    ASSERT_TRUE(client->Connected()) << client->LastError().toStdString();
    const qint64 before = server.StatusKib("VmPeak");
    ASSERT_GT(before, 0);
    for (int i = 0; i < 20; ++i) {
        const TRemoteResult listed = client->Call("GetNotaFiscal", ListArgs());
        ASSERT_FALSE(listed.isError) << listed.errorMessage.toStdString();
    }
    const qint64 grown = (server.StatusKib("VmPeak") - before) * 1024;
    EXPECT_LT(grown, 16 * MiB) << "bytes of address space taken by 20 small requests";
}

} // namespace
