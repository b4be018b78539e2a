// The image endpoints through the real docker CLI against a real daemon: load, list, inspect,
// history, tag, remove, save, prune.
#include <nlohmann/json.hpp>

#include "images_support.hpp"

namespace {

using images_e2e::Daemon;
using images_e2e::busybox;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Splits on newlines and drops empty lines, so a trailing newline adds no entry and a last line
// without one still counts. For "a\n\nb" the line ends fall at 1, 2 and 4 (the text size), which
// gives "a" and "b".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        if (nl > start) out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Uses EXPECT because a fatal gtest assertion cannot be used in a function that returns a value; a
// failed load is recorded and the test runs on. Callers that care about the exact message compare
// the returned output.
std::string load(const Daemon& d) {
    auto e = d.docker({"load", "-i", busybox().docker_archive.string()});
    EXPECT_EQ(e.status, 0) << e.err;
    return e.out;
}

// The steps build on one another: one loaded image gains two more names, the filters are checked
// against those three, and the removals then take the names away until the image itself goes.
TEST(ImagesCli, LoadListInspectHistoryTagRemove) {
    Daemon d;
    EXPECT_EQ(load(d), "Loaded image: busybox:latest\n");

    auto listed = d.docker({"images", "--format", "{{.Repository}}:{{.Tag}} {{.ID}}"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The digest starts with "sha256:", which is 7 characters, and the docker CLI shows the first
    // 12 hex digits after it as the short id.
    std::string id12 = busybox().config_digest.substr(7, 12);
    EXPECT_EQ(listed.out, "busybox:latest " + id12 + "\n");

    auto inspect = d.docker({"image", "inspect", "busybox"});
    ASSERT_EQ(inspect.status, 0) << inspect.err;
    json doc = json::parse(inspect.out);
    // Stops the test here if the array is empty, since the checks below index doc[0].
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc[0]["Id"], busybox().config_digest);
    EXPECT_EQ(doc[0]["RepoTags"], json::array({"busybox:latest"}));
    EXPECT_EQ(doc[0]["Architecture"], "amd64");
    EXPECT_EQ(doc[0]["Config"]["Cmd"], json::array({"/bin/sh"}));
    EXPECT_TRUE(doc[0]["Config"]["Entrypoint"].is_null());
    EXPECT_EQ(doc[0]["RootFS"]["Layers"].size(), 1u);
    // By id prefix too.
    EXPECT_EQ(d.docker({"image", "inspect", "--format", "{{.Id}}", id12}).out, busybox().config_digest + "\n");

    auto history = d.docker({"history", "--no-trunc", "--format", "{{.ID}}|{{.CreatedBy}}", "busybox"});
    ASSERT_EQ(history.status, 0) << history.err;
    auto rows = lines(history.out);
    ASSERT_GE(rows.size(), 1u);
    EXPECT_EQ(rows[0].substr(0, rows[0].find('|')), busybox().config_digest);
    // Only the newest row carries the image's id; the docker CLI shows <missing> for older steps
    // that have no image of their own.
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_TRUE(rows[i].starts_with("<missing>|")) << rows[i];

    // Both new names point at the image already loaded. The listing below is compared as exact
    // text, so it also pins the order: busybox first, then the names in the order they were
    // tagged.
    ASSERT_EQ(d.docker({"tag", "busybox", "acme/app:stable"}).status, 0);
    ASSERT_EQ(d.docker({"tag", "busybox", "localhost:5000/app:1"}).status, 0);
    auto all = d.docker({"images", "--format", "{{.Repository}}:{{.Tag}}"});
    EXPECT_EQ(all.out, "busybox:latest\nacme/app:stable\nlocalhost:5000/app:1\n");
    auto by_registry = d.docker({"images", "--format", "{{.Repository}}:{{.Tag}}", "localhost:5000/app"});
    EXPECT_EQ(by_registry.out, "localhost:5000/app:1\n") << by_registry.err;
    struct Case {
        std::vector<std::string> filters;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{{{"reference=busybox"}, "busybox:latest\n"},
                                           {{"reference=*/app"}, "acme/app:stable\nlocalhost:5000/app:1\n"},
                                           {{"reference=acme/app:st*"}, "acme/app:stable\n"},
                                           {{"reference=localhost:5000/app"}, "localhost:5000/app:1\n"},
                                           {{"reference=localhost:5000/*"}, "localhost:5000/app:1\n"},
                                           {{"reference=localhost:5000/app:1"}, "localhost:5000/app:1\n"},
                                           {{"reference=nothing", "reference=busybox:latest"}, "busybox:latest\n"},
                                           {{"label=x"}, ""},
                                           {{"dangling=true"}, ""},
                                           {{"dangling=false"}, "busybox:latest\nacme/app:stable\nlocalhost:5000/app:1\n"}}) {
        std::vector<std::string> args{"images", "--format", "{{.Repository}}:{{.Tag}}"};
        // Each filter gets a --filter flag of its own, so the CLI sends them together in one
        // request.
        for (const auto& f : c.filters) {
            args.push_back("--filter");
            args.push_back(f);
        }
        auto e = d.docker(args);
        EXPECT_EQ(e.status, 0) << e.err;
        EXPECT_EQ(e.out, c.want) << c.filters[0];
    }
    // A filter that the daemon does not take has to fail the command; an unfiltered list with
    // status 0 would mislead the user.
    auto bad_filter = d.docker({"images", "--filter", "since=busybox"});
    EXPECT_NE(bad_filter.status, 0);

    // The second name goes alone; the last one takes the image with it.
    ASSERT_EQ(d.docker({"rmi", "localhost:5000/app:1"}).status, 0);
    auto untag = d.docker({"rmi", "acme/app:stable"});
    EXPECT_EQ(untag.status, 0) << untag.err;
    EXPECT_EQ(untag.out, "Untagged: acme/app:stable\n");
    auto gone = d.docker({"rmi", "busybox"});
    // Removing the last name reports both the untagging and the deletion, and the deleted id is
    // the config digest. The earlier removal printed only its Untagged line because busybox:latest
    // still held the image.
    EXPECT_EQ(gone.out, "Untagged: busybox:latest\nDeleted: " + busybox().config_digest + "\n");
    EXPECT_TRUE(d.docker({"images", "-q"}).out.empty());
    auto missing = d.docker({"rmi", "busybox"});
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.err.find("No such image: busybox"), std::string::npos) << missing.err;
    auto tag_missing = d.docker({"tag", "nothing", "x"});
    EXPECT_NE(tag_missing.err.find("No such image: nothing"), std::string::npos) << tag_missing.err;
    // The blobs went with the last record.
    EXPECT_TRUE(fs::is_empty(d.home() / "Library/Application Support/Zarv/blobs/sha256"));
}

TEST(ImagesCli, SaveIsStableAndLoadsBack) {
    Daemon d;
    load(d);
    ASSERT_EQ(d.docker({"tag", "busybox", "second:one"}).status, 0);
    // Both runs save the same names in the same order, so equal sums mean that the archive bytes
    // do not vary between calls.
    auto first = d.sh("docker save busybox second:one | sha256sum");
    auto again = d.sh("docker save busybox second:one | sha256sum");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, again.out);

    image_test::TempDir dir;
    fs::path tar = dir / "saved.tar";
    auto saved = d.docker({"save", "-o", tar.string(), "busybox", "second:one"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    // Reading through a redirect makes sha256sum print "-" as the name, just as it does in the
    // pipe above, so the two outputs can be compared whole.
    auto file_sum = testing_support::run({"/bin/sh", "-c", "sha256sum < " + tar.string()});
    EXPECT_EQ(file_sum.out, first.out);
    auto listing = testing_support::run({"/usr/bin/tar", "tf", tar.string()});
    std::string cfg = busybox().config_digest.substr(7), layer;
    auto entries = lines(listing.out);
    // The three entries are the config, the single layer and the manifest. The exact count also
    // guards the indexing below, where entries[1] is taken as the layer's path.
    ASSERT_EQ(entries.size(), 3u) << listing.out;
    EXPECT_EQ(entries[0], "blobs/sha256/" + cfg);
    EXPECT_EQ(entries[2], "manifest.json");
    auto manifest = json::parse(testing_support::run({"/usr/bin/tar", "xOf", tar.string(), "manifest.json"}).out);
    // Comparing parsed JSON ignores key order and spacing, but the order of RepoTags still counts
    // and follows the order of the names given to save.
    EXPECT_EQ(manifest, json::parse(R"([{"Config":"blobs/sha256/)" + cfg + R"(","Layers":[")" + entries[1] +
                                    R"("],"RepoTags":["busybox:latest","second:one"]}])"));
    auto verbose = testing_support::run({"/usr/bin/tar", "tvf", tar.string()});
    for (const auto& l : lines(verbose.out)) EXPECT_TRUE(l.starts_with("-rw-r--r--")) << l;

    // Both names go first, so the load that follows has to bring the image back from the archive
    // and cannot lean on what the daemon already holds.
    ASSERT_EQ(d.docker({"rmi", "busybox", "second:one"}).status, 0);
    auto back = d.docker({"load", "-i", tar.string()});
    EXPECT_EQ(back.out, "Loaded image: busybox:latest\nLoaded image: second:one\n") << back.err;
    // skopeo's archive loads too.
    auto skopeo = d.docker({"load", "-i", busybox().skopeo_archive.string()});
    EXPECT_EQ(skopeo.status, 0) << skopeo.err;

    // No names: an archive of no image.
    fs::path empty = dir / "empty.tar";
    // Goes through curl because docker save insists on at least one name. The path stays last,
    // since curl() turns the last argument into the URL.
    ASSERT_EQ(d.curl({"-o", empty.string(), "/images/get"}).status, 0);
    EXPECT_EQ(testing_support::run({"/usr/bin/tar", "tf", empty.string()}).out, "manifest.json\n");
    EXPECT_EQ(testing_support::run({"/usr/bin/tar", "xOf", empty.string(), "manifest.json"}).out, "[]");

    auto none = d.docker({"save", "nothing"});
    EXPECT_NE(none.status, 0);
    EXPECT_NE(none.err.find("No such image: nothing"), std::string::npos) << none.err;
}

TEST(ImagesCli, LoadRefusesWhatIsNoImageArchive) {
    Daemon d;
    image_test::TempDir dir;
    // The file is a well-formed tar that merely lacks manifest.json, so the load gets as far as
    // the check for the manifest.
    image_test::write_file(dir / "junk.tar", image_test::make_tar({{"hello.txt", "hi"}}));
    auto e = d.docker({"load", "-i", (dir / "junk.tar").string()});
    EXPECT_NE(e.status, 0);
    EXPECT_NE(e.err.find("not an image archive: no manifest.json"), std::string::npos) << e.err;
    // The daemon serves on.
    EXPECT_EQ(d.docker({"images", "-q"}).status, 0);
}

TEST(ImagesCli, PruneHonoursItsFilters) {
    Daemon d;
    load(d);
    ASSERT_EQ(d.docker({"tag", "busybox", "other:1"}).status, 0);
    // docker images -q prints one line per name, not per image, so a single image with two names
    // counts as 2.
    auto count = [&] { return lines(d.docker({"images", "-q"}).out).size(); };
    // Nothing carries the label, nothing is untagged, nothing is older than an hour ago's...
    // of these only the image time counts: the fixture is from 2024.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"image", "prune", "-a", "-f", "--filter", "label=x"},
             {"image", "prune", "-f"},
             {"image", "prune", "-a", "-f", "--filter", "until=2020-01-01T00:00:00Z"}}) {
        auto e = d.docker(args);
        EXPECT_EQ(e.status, 0) << e.err;
        EXPECT_EQ(count(), 2u) << args.back();
    }
    // "soon" is neither a timestamp nor a duration, so the prune is refused and the message quotes
    // the filter as given.
    auto bad = d.docker({"image", "prune", "-a", "-f", "--filter", "until=soon"});
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("invalid filter 'until=soon'"), std::string::npos) << bad.err;
    auto unknown = d.docker({"image", "prune", "-a", "-f", "--filter", "colour=red"});
    EXPECT_NE(unknown.status, 0);
    // -G moves the encoded data into the query string and would turn the request into a GET, so -X
    // POST keeps the method. The value "maybe" is not a boolean, and the error is read from the
    // JSON body.
    auto unclear = d.curl({"-X", "POST", "-G", "--data-urlencode", R"(filters={"dangling":["maybe"]})", "/images/prune"});
    EXPECT_EQ(json::parse(unclear.out)["message"], "invalid filter 'dangling=maybe'");
    // The refused prunes above must not have removed anything: both names are still listed.
    EXPECT_EQ(count(), 2u);

    // dangling=false widens the prune to tagged images, as the CLI's -a does. The label!=x filter
    // spares only images that carry label x; the fixture has no such label, so it is pruned.
    auto all = d.curl({"-X", "POST", "-G", "--data-urlencode", R"(filters={"dangling":["false"],"label!":["x"]})",
                       "/images/prune"});
    json answer = json::parse(all.out);
    // The order is part of the check: both names are untagged before the one image they shared is
    // reported as deleted.
    EXPECT_EQ(answer["ImagesDeleted"],
              json::parse(R"([{"Untagged":"busybox:latest"},{"Untagged":"other:1"},{"Deleted":")" +
                          busybox().config_digest + R"("}])"));
    EXPECT_EQ(answer["SpaceReclaimed"].get<std::uint64_t>() % 2, 0u);
    EXPECT_EQ(count(), 0u);
    // With nothing left to prune, ImagesDeleted is null and not an empty array, and the reclaimed
    // space is 0.
    EXPECT_EQ(json::parse(d.curl({"-X", "POST", "/images/prune"}).out),
              json::parse(R"({"ImagesDeleted":null,"SpaceReclaimed":0})"));
}

}  // namespace
