// Volumes through the real docker CLI against a real daemon with the busybox image: a new volume
// mounted over a folder of the image starts with that folder's files, once.
#include "api_support.hpp"

namespace {

using api_support::Engine;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Each file of /app/m as "name type owner:group mode", and where each link points.
const std::string listing =
    "cd /app/m && for f in $(ls -A | sort); do stat -c '%n %F %u:%g %a' \"$f\"; done; "
    "readlink rel; readlink abs";

TEST(VolumesCli, ANewVolumeTakesTheImagesFilesOnce) {
    Engine e(true);
    auto prep = e.docker({"run", "--name", "prep", "busybox", "sh", "-c",
                          "mkdir -p /app/m/sub && echo one >/app/m/a && chown 1000:50 /app/m/a && chmod 640 /app/m/a && "
                          "ln /app/m/a /app/m/hard && ln -s a /app/m/rel && ln -s /etc/shadow /app/m/abs && "
                          "mkfifo /app/m/fifo && echo deep >/app/m/sub/f && chmod 1777 /app/m/sub && "
                          "chown 7:8 /app/m && chmod 750 /app/m && ln -s ../../../../../../../app/m /app/up"});
    ASSERT_EQ(prep.status, 0) << prep.err;
    ASSERT_EQ(e.docker({"commit", "prep", "app:1"}).status, 0);
    ASSERT_EQ(e.docker({"commit", "--change", "VOLUME /app/m", "prep", "app:vol"}).status, 0);
    const std::string image_files =
        "a regular file 1000:50 640\n"
        "abs symbolic link 0:0 777\n"
        "fifo fifo 0:0 644\n"
        "hard regular file 1000:50 640\n"
        "rel symbolic link 0:0 777\n"
        "sub directory 0:0 1777\n"
        "a\n/etc/shadow\n";
    auto in_image = e.docker({"run", "--rm", "app:1", "sh", "-c", listing});
    ASSERT_EQ(in_image.out, image_files) << in_image.err;

    // Named, anonymous from the image's VOLUME, anonymous from -v, and through a link of the
    // image that points far above its root (which stays the image's root).
    struct Case {
        std::vector<std::string> args;
    };
    for (const auto& c : std::vector<Case>{{{"-v", "nm:/app/m", "app:1"}},
                                           {{"app:vol"}},
                                           {{"-v", "/app/m", "app:1"}},
                                           {{"--mount", "type=volume,src=viaup,dst=/app/up", "app:1"}}}) {
        std::vector<std::string> args = {"run", "--rm"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"sh", "-c", listing + "; cat sub/f; stat -c '%u:%g %a' ."});
        auto r = e.docker(args);
        EXPECT_EQ(r.status, 0) << c.args.front() << " " << r.err;
        EXPECT_EQ(r.out, image_files + "deep\n7:8 750\n") << c.args.front() << " " << r.err;
    }

    // A volume that has files keeps them as they are: no second copy.
    auto change = e.docker({"run", "--rm", "-v", "nm:/app/m", "app:1", "sh", "-c", "cd /app/m && rm a rel && echo two >new"});
    EXPECT_EQ(change.status, 0) << change.err;
    auto again = e.docker({"run", "--rm", "-v", "nm:/app/m", "app:1", "ls", "-A", "/app/m"});
    EXPECT_EQ(again.out, "abs\nfifo\nhard\nnew\nsub\n") << again.err;
    ASSERT_EQ(e.docker({"run", "--rm", "-v", "mine:/x", "busybox", "touch", "/x/own"}).status, 0);
    auto kept = e.docker({"run", "--rm", "-v", "mine:/app/m", "app:1", "ls", "-A", "/app/m"});
    EXPECT_EQ(kept.out, "own\n") << kept.err;

    // nocopy leaves it empty, either way of asking.
    for (const auto& mount : std::vector<std::vector<std::string>>{{"-v", "nc1:/app/m:nocopy"},
                                                                   {"--mount", "type=volume,src=nc2,dst=/app/m,volume-nocopy"}}) {
        std::vector<std::string> args = {"run", "--rm"};
        args.insert(args.end(), mount.begin(), mount.end());
        args.insert(args.end(), {"app:1", "ls", "-A", "/app/m"});
        auto r = e.docker(args);
        EXPECT_EQ(r.status, 0) << mount.back() << " " << r.err;
        EXPECT_EQ(r.out, "") << mount.back();
    }
}

TEST(VolumesCli, AVolumeOverTheImagesProgramsOrEtcStillRuns) {
    Engine e(true);
    auto bin = e.docker({"run", "--rm", "-v", "binvol:/bin", "busybox", "sh", "-c", "ls /bin | grep -c . ; echo ran"});
    EXPECT_EQ(bin.status, 0) << bin.err;
    EXPECT_TRUE(has(bin.out, "ran\n")) << bin.out;
    // The names of busybox's one program stay as they are in the image.
    const std::string names = "cd /bin && stat -c '%n %F %h %s %a %u' $(ls | sort)";
    auto in_image = e.docker({"run", "--rm", "busybox", "sh", "-c", names});
    auto copied = e.docker({"run", "--rm", "-v", "binvol:/bin", "busybox", "sh", "-c", names});
    EXPECT_FALSE(in_image.out.empty());
    EXPECT_EQ(copied.out, in_image.out) << copied.err;
    auto etc = e.docker({"run", "--rm", "-v", "etcvol:/etc", "busybox", "sh", "-c", "grep ^root: /etc/passwd; id"});
    EXPECT_EQ(etc.status, 0) << etc.err;
    EXPECT_EQ(etc.out, "root:x:0:0:root:/root:/bin/sh\nuid=0(root) gid=0(root) groups=0(root)\n") << etc.err;
}

}  // namespace
