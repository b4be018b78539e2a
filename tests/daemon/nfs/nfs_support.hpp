// Helpers of the container-files tests: a file source over real folders, a raw RPC client, and a
// loopback TCP bridge for the libnfs tools.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/nfs/nfs.hpp"
#include "util/fd.hpp"

namespace nfs_test {

namespace nfs = zarv::daemon::nfs;

// Containers whose files are folders of the test; paths stay inside each folder's root.
class FolderSource : public nfs::FileSource {
public:
    void add(const std::string& id, const std::string& name, const std::filesystem::path& root, bool running = true);
    void set_running(const std::string& id, bool running);
    // The next file request fails with this text.
    void fail_next(std::string text);

    std::vector<nfs::Container> containers() override;
    util::Result<nfs::Container> resolve(std::string_view text) override;
    util::Result<zarv::daemon::vmlink::FileInfo> stat(std::string_view id, std::string_view path) override;
    util::Result<std::vector<zarv::daemon::vmlink::FileInfo>> list(std::string_view id, std::string_view path) override;
    util::Result<std::string> read(std::string_view id, std::string_view path, std::uint64_t offset,
                                   std::uint32_t count) override;

    int list_calls() const { return list_calls_.load(); }
    std::uint32_t last_read_count() const { return last_read_count_.load(); }

private:
    struct Entry {
        nfs::Container c;
        std::filesystem::path root;
    };
    util::Result<util::UniqueFd> open_in(std::string_view id, std::string_view path, int flags);
    std::optional<std::string> take_failure();

    std::mutex mu_;
    std::vector<Entry> table_;
    std::optional<std::string> failure_;
    std::atomic<int> list_calls_{0};
    std::atomic<std::uint32_t> last_read_count_{0};
};

// XDR for building calls and reading replies in tests.
std::string be32(std::uint32_t v);
std::string be64(std::uint64_t v);
std::string xdr_opaque(std::string_view data);

struct Reader {
    std::string data;
    std::size_t pos = 0;
    std::uint32_t u32();
    std::uint64_t u64();
    std::string opaque();
    void skip(std::size_t n) { pos += n; }
    std::size_t left() const { return pos <= data.size() ? data.size() - pos : 0; }
};

// A call record: xid, CALL, RPC version, program, version, procedure, AUTH_UNIX credential,
// AUTH_NONE verifier, then the arguments.
std::string call(std::uint32_t xid, std::uint32_t prog, std::uint32_t vers, std::uint32_t proc, std::string_view args,
                 std::uint32_t rpcvers = 2);

// An accepted reply split up: accept status and the procedure's result.
struct Accepted {
    std::uint32_t xid = 0;
    std::uint32_t accept = 0;
    std::string result;
};
Accepted accepted(std::string_view reply);

// A client over a connected stream with record marking.
class RpcClient {
public:
    explicit RpcClient(util::UniqueFd fd) : fd_(std::move(fd)) {}
    static RpcClient connect(const std::filesystem::path& socket);
    bool send_record(std::string_view record);
    // One reply record; nothing when the server closed the connection.
    std::optional<std::string> recv_record();
    std::optional<std::string> roundtrip(std::string_view record);
    int fd() const { return fd_.get(); }

private:
    util::UniqueFd fd_;
};

// Relays 127.0.0.1:port to the server's unix socket while it lives.
class TcpBridge {
public:
    explicit TcpBridge(std::filesystem::path socket);
    ~TcpBridge();
    std::uint16_t port() const { return port_; }

private:
    std::filesystem::path socket_;
    util::UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::thread> relays_;
};

// "nfs://127.0.0.1{path}?nfsport=P&mountport=P&version=3".
std::string nfs_url(std::uint16_t port, const std::string& path);

}  // namespace nfs_test
