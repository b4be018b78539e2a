// Malformed calls never crash the server: every call of every procedure, cut at every length
// and mutated many times over (run it under AddressSanitizer).
#include <sys/socket.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "daemon/nfs/nfs_support.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace nfs = zarv::daemon::nfs;
using namespace nfs_test;

// Pairs 23 NFS procedures with 9 argument shapes and 7 MOUNT procedures with 2 paths, 221 records
// in all. The shapes are not matched to the procedures, so many records already carry the wrong
// arguments for their call.
std::vector<std::string> seeds(nfs::Server& server) {
    std::string root = xdr_opaque(nfs::bytes_of(nfs::root_handle()));
    // A handle inside the container, found the way a client finds it.
    std::string lookup = *server.call(call(1, 100003, 3, 3, root + xdr_opaque("web")));
    // Six header words (24 bytes), the NFS status and the handle length come before the handle in
    // the reply, so its 16 bytes start at 24 + 4 + 4 = 32.
    std::string web = xdr_opaque(lookup.substr(32, 16));
    std::vector<std::string> args_for = {
        "",
        root + xdr_opaque("web"),
        web + xdr_opaque("file"),
        web + be32(0x3F),
        web + be64(0) + be32(100),
        web + be64(0) + be64(0) + be32(4096),
        web + be64(2) + be64(0) + be32(4096) + be32(8192),
        root + be64(0) + be64(0) + be32(4096) + be32(8192),
        web,
    };
    std::vector<std::string> out;
    // NFSv3 ends at procedure 21 and MOUNT at 5, so both loops also try one number the protocol
    // does not define.
    for (std::uint32_t proc = 0; proc <= 22; ++proc)
        for (const auto& a : args_for) out.push_back(call(9, 100003, 3, proc, a));
    for (std::uint32_t proc = 0; proc <= 6; ++proc) {
        out.push_back(call(9, 100005, 3, proc, xdr_opaque("/web")));
        out.push_back(call(9, 100005, 3, proc, xdr_opaque("/")));
    }
    return out;
}

TEST(NfsFuzz, MalformedCallsGetAnAnswerOrNone) {
    testing_support::TempDir dir;
    fs::create_directories(dir / "c1" / "sub");
    std::ofstream(dir / "c1" / "file") << "some content";
    auto files = std::make_shared<FolderSource>();
    files->add("c1aaaa", "web", dir / "c1");
    nfs::Server server(files, std::make_shared<nfs::Handles>());

    auto corpus = seeds(server);
    std::size_t answered = 0;
    for (const auto& s : corpus) {
        for (std::size_t n = 0; n <= s.size(); ++n)
            if (server.call(std::string_view(s).substr(0, n))) ++answered;
    }
    std::mt19937 rng(12345);
    // The largest values strain padding arithmetic: in 32 bits 0xFFFFFFFF + 3 wraps round to 2.
    const std::uint32_t specials[] = {0, 1, 3, 4, 15, 16, 17, 64, 65, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFC};
    for (int i = 0; i < 30000; ++i) {
        std::string m = corpus[rng() % corpus.size()];
        int edits = 1 + static_cast<int>(rng() % 4);
        // Edits pile up on the same string, and a resize may leave it empty, so later cases check
        // the size before taking a modulo by it.
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 5) {
            case 0:
                if (!m.empty()) m[rng() % m.size()] = static_cast<char>(rng());
                break;
            case 1:  // an aligned word replaced by a troublesome number
                if (m.size() >= 4) {
                    // With 10 bytes left, 10 / 4 gives two words, so the offset is 0 or 4 and the
                    // last two bytes are not touched.
                    std::size_t at = (rng() % (m.size() / 4)) * 4;
                    m.replace(at, 4, be32(specials[rng() % std::size(specials)]));
                }
                break;
            case 2:
                m.resize(rng() % (m.size() + 1));
                break;
            case 3:
                m += std::string(rng() % 64, static_cast<char>(rng()));
                break;
            default:
                if (!m.empty()) m.erase(rng() % m.size(), 1 + rng() % 8);
                break;
            }
        }
        if (auto reply = server.call(m)) {
            ++answered;
            // The xid, message type and reply status take 12 bytes, whether the call was accepted
            // or denied.
            EXPECT_GE(reply->size(), 12u);
        }
    }
    // Keeps the test from passing on a server that answers nothing at all.
    EXPECT_GT(answered, 0u);
}

TEST(NfsFuzz, BrokenStreamsEndTheConnectionCleanly) {
    auto files = std::make_shared<FolderSource>();
    auto handles = std::make_shared<nfs::Handles>();
    std::mt19937 rng(777);
    for (int i = 0; i < 300; ++i) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        util::UniqueFd client(fds[0]);
        // The thread owns the server's end of the pair, and the drain loop below relies on that
        // end being closed when serve is done.
        std::thread t([fd = fds[1], files, handles] { (void)nfs::serve(util::UniqueFd(fd), files, handles); });
        std::string bytes;
        int records = 1 + static_cast<int>(rng() % 4);
        for (int r = 0; r < records; ++r) {
            std::string rec = call(r, 100003, 3, rng() % 23, std::string(rng() % 40, 'a'));
            std::uint32_t len = static_cast<std::uint32_t>(rec.size());
            // One record in four announces a length unrelated to its size, so the server may stop
            // inside it or read on into the next one. One in three lacks the top bit that marks a
            // last fragment, which leaves the record open.
            if (rng() % 4 == 0) len = rng() % 70000;
            bytes += be32(len | ((rng() % 3) ? 0x80000000U : 0)) + rec;
        }
        // The stream may stop anywhere, even inside a length mark; the half-close after it lets
        // the server see the end while its answers can still be read.
        bytes.resize(rng() % (bytes.size() + 1));
        (void)util::write_all(client.get(), bytes);
        ::shutdown(client.get(), SHUT_WR);
        // Drain whatever answers came until the server closes its end.
        char buf[4096];
        while (::read(client.get(), buf, sizeof buf) > 0) {
        }
        t.join();
    }
}

}  // namespace
