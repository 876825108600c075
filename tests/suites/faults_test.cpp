// Injected faults, as root: bytes changed under a mounted filesystem, full
// filesystems, a read-only mount and a filesystem without direct I/O; and,
// as any user, calls that fail or lie below the probe.  Each
// ends with its failure line and status, and the filesystem unmounts
// afterwards, so no process was left holding it.
#include <gtest/gtest.h>

#include <regex>

#include "child.h"
#include "lines.h"
#include "mounts.h"

using namespace probes_test;

namespace {

class Faults : public ::testing::Test {
protected:
	Result rawblock(const std::string &dir, const std::vector<std::string> &args)
	{
		Options opt;
		opt.cwd = dir;
		return run(RAWBLOCK, "rawblock", args, opt);
	}
	Result tryflags(const std::string &dir, const std::vector<std::string> &args)
	{
		Options opt;
		opt.cwd = dir;
		return run(TRYFLAGS, "tryflags", args, opt);
	}
	ScratchDir scratch;
};

void flip(const std::string &image, off_t at)
{
	int fd = open(image.c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	unsigned char byte;
	ASSERT_EQ(pread(fd, &byte, 1, at), 1);
	byte ^= 0x01;
	ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
	ASSERT_EQ(fsync(fd), 0);
	close(fd);
}

// rawblock writes blocks on ext4; one byte of them is changed in the image
// behind the loop device (found with filefrag), and the direct read, which
// comes from the device and not from ext4's cache, reports it.
TEST_F(Faults, ChangedByteInTheImage)
{
	if (!have_program("filefrag"))
		GTEST_SKIP() << "filefrag is not installed";
	MOUNT_OR_SKIP(fs, "ext4");
	const std::string d = fs.dir();
	ASSERT_EQ(rawblock(d, {"write", "f", "0", "64", "1024"}).status, 0);
	sync();

	const std::string map = capture("filefrag -v " + d + "/f");
	std::smatch m;
	ASSERT_TRUE(std::regex_search(map, m, std::regex("\\(64 blocks of (\\d+) bytes\\)")))
		<< map;
	const off_t block = std::stol(m[1].str());
	ASSERT_TRUE(std::regex_search(map, m, std::regex("\n *0: +0\\.\\. +63: +(\\d+)\\.\\.")))
		<< map << "(the file is expected in one extent)";
	const off_t start = std::stol(m[1].str()) * block;

	for (off_t at : {off_t{0}, off_t{30000}, off_t{65535}}) {
		flip(fs.image(), start + at);
		Result r = rawblock(d, {"read", "f", "0", "64", "1024"});
		EXPECT_EQ(r.out, rb_progress("f", 64, 1024) + "Data mismatch\n") << "at " << at;
		EXPECT_EQ(r.status, 1);
		flip(fs.image(), start + at);
		r = rawblock(d, {"read", "f", "0", "64", "1024"});
		EXPECT_EQ(r.out, rb_progress("f", 64, 1024) + "PASS\n") << "restored at " << at;
	}
	EXPECT_TRUE(fs.unmount());
}

// Out of blocks: the direct write fails, and so, once the directory needs
// another block, does creating a file.
TEST_F(Faults, Ext4OutOfSpace)
{
	MOUNT_OR_SKIP(fs, "ext4-small");
	const std::string d = fs.dir();
	Result r = rawblock(d, {"write", "fill", "0", "8192", "1024"});
	EXPECT_EQ(r.out.rfind(rb_progress("fill", 8192, 1024) + "Write error ", 0), 0u) << r.out;
	EXPECT_EQ(r.status, 1);
	// Whatever the short write left, top it up block by block.
	for (int b = 0; b < 8192; b++)
		if (rawblock(d, {"write", "top", std::to_string(b), "1", "1024"}).status != 0)
			break;

	int status = 0;
	std::string name;
	for (int i = 0; i < 2000 && status == 0; i++) {
		name = std::string("new").append(std::to_string(i)).append(60, 'x');
		r = tryflags(d, {"-f", "O_WRONLY:O_CREAT", name});
		status = r.status;
	}
	EXPECT_EQ(status, 28);
	EXPECT_EQ(r.err, tf_failed(name, "O_WRONLY", ENOSPC));
	EXPECT_TRUE(fs.unmount());
}

TEST_F(Faults, Ext4OutOfInodes)
{
	MOUNT_OR_SKIP(fs, "ext4-few-inodes");
	Result r;
	int status = 0;
	int created = 0;
	for (; created < 1000; created++) {
		r = tryflags(fs.dir(),
			     {"-f", "O_RDWR:O_CREAT:O_EXCL", std::string("f") + std::to_string(created)});
		if ((status = r.status) != 0)
			break;
	}
	EXPECT_EQ(status, 28) << "after " << created << " files";
	EXPECT_EQ(r.err, tf_failed(std::string("f") + std::to_string(created), "O_RDWR", ENOSPC));
	EXPECT_TRUE(fs.unmount());
}

// A tmpfs of 1 MiB takes part of a 2 MiB write.
TEST_F(Faults, SizeLimitedTmpfs)
{
	MOUNT_OR_SKIP(fs, "tmpfs-small");
	Result r = rawblock(fs.dir(), {"write", "f", "0", "512", "4096"});
	if (!takes_direct_io(fs.dir())) { // tmpfs before Linux 6.6
		EXPECT_EQ(r.out, rb_no_direct_io("f"));
		EXPECT_EQ(r.status, 1);
		return;
	}
	EXPECT_TRUE(std::regex_match(
		r.out, std::regex(rb_progress("f", 512, 4096) +
				  "Write error [^\n]+ \\(rc = (-1|[0-9]+), len = 2097152\\)\n")))
		<< r.out;
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(fs.unmount());
}

TEST_F(Faults, ReadOnlyMount)
{
	MOUNT_OR_SKIP(fs, "ext4");
	const std::string d = fs.dir();
	ASSERT_EQ(rawblock(d, {"write", "f", "0", "4"}).status, 0);
	ASSERT_TRUE(fs.remount_read_only());
	Result r = tryflags(d, {"-f", "O_RDWR:O_CREAT", "new"});
	EXPECT_EQ(r.status, 30);
	EXPECT_EQ(r.err, tf_failed("new", "O_RDWR", EROFS));
	r = tryflags(d, {"-f", "O_WRONLY", "f"});
	EXPECT_EQ(r.status, 30);
	r = tryflags(d, {"-f", "O_RDONLY", "f"});
	EXPECT_EQ(r.status, 0);
	r = rawblock(d, {"read", "f", "0", "4"});
	EXPECT_EQ(r.out, "Cannot open f:  Read-only file system\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(fs.unmount());
}

TEST_F(Faults, NoDirectIoOnRamfs)
{
	MOUNT_OR_SKIP(fs, "ramfs");
	Result r = rawblock(fs.dir(), {"rdwr", "f", "0", "1", "4096"});
	EXPECT_EQ(r.out, "Cannot open f:  Invalid argument\n");
	EXPECT_EQ(r.status, 1);
	r = tryflags(fs.dir(), {"-f", "O_RDWR:O_DIRECT", "f"});
	EXPECT_EQ(r.status, 22);
	EXPECT_EQ(r.err, tf_failed("f", "O_RDWR", EINVAL));
	EXPECT_TRUE(fs.unmount());
}

// Faults below the probe, from a preloaded shim (fixtures/failcalls.cpp).
class Shimmed : public ::testing::Test {
protected:
	void SetUp() override
	{
#if PROBES_SANITIZE
		GTEST_SKIP() << "a shim cannot be preloaded before the sanitizer runtime";
#endif
		write_file(dir / "file", std::string(8192, '\xba'));
	}
	Result rawblock(const std::vector<std::string> &args, const std::string &fault,
			rlim_t file_size_limit = RLIM_INFINITY, const std::string &pad = "")
	{
		Options opt;
		opt.cwd = dir.path();
		opt.env = {"LD_PRELOAD=" FAILCALLS, "FAILCALLS=" + fault, "FAILCALLS_PAD=" + pad};
		opt.file_size_limit = file_size_limit;
		return run(RAWBLOCK, "rawblock", args, opt);
	}
	ScratchDir dir;
};

// A read that reports the whole range without filling the buffer: what the
// buffer held before the read must not pass for the data.
TEST_F(Shimmed, ReadThatDeliversNothing)
{
	for (const char *action : {"read", "readhole", "rdwr"}) {
		Result r = rawblock({action, "file", "0", "2", "4096"}, "read-untouched");
		EXPECT_EQ(r.out, rb_progress("file", 2, 4096) + "Data mismatch\n") << action;
		EXPECT_EQ(r.status, 1) << action;
	}
	// The same runs without the fault pass or fail on the data alone.
	EXPECT_EQ(rawblock({"read", "file", "0", "2", "4096"}, "none").out,
		  rb_progress("file", 2, 4096) + "PASS\n");
}

// A read that reports the whole range but fills only half of the buffer,
// with the very byte expected: the other half must not pass, so the whole
// buffer differs from the expected byte before the read (readhole expects
// the zeros of a fresh mapping, rdwr the 0xBA it has just written).
TEST_F(Shimmed, ReadThatFillsHalf)
{
	for (const char *action : {"read", "readhole", "rdwr"}) {
		const std::string pad = std::string(action) == "readhole" ? "0" : "0xba";
		for (const char *half : {"read-pad-first-half", "read-pad-second-half"}) {
			Result r = rawblock({action, "file", "0", "2", "4096"}, half, RLIM_INFINITY, pad);
			EXPECT_EQ(r.out, rb_progress("file", 2, 4096) + "Data mismatch\n")
				<< action << " " << half;
			EXPECT_EQ(r.status, 1) << action << " " << half;
		}
	}
}

// A read that reports the whole range and delivers every byte but the
// first, the others of the very byte expected: the first byte is what the
// buffer held before the read, and it must differ from that byte.
TEST_F(Shimmed, ReadThatLeavesTheFirstByte)
{
	for (const char *action : {"read", "readhole", "rdwr"}) {
		const std::string pad = std::string(action) == "readhole" ? "0" : "0xba";
		Result r = rawblock({action, "file", "0", "2", "4096"}, "read-pad-all-but-first",
				    RLIM_INFINITY, pad);
		EXPECT_EQ(r.out, rb_progress("file", 2, 4096) + "Data mismatch\n") << action;
		EXPECT_EQ(r.status, 1) << action;
	}
}

// A kernel without huge pages refuses madvise with EINVAL; a short transfer
// after it still reads "Success".
TEST_F(Shimmed, MadviseRefused)
{
	Result r = rawblock({"write", "file", "0", "4", "4096"}, "madvise-einval", 8192);
	EXPECT_EQ(r.out,
		  rb_progress("file", 4, 4096) + "Write error Success (rc = 8192, len = 16384)\n");
	r = rawblock({"read", "file", "1", "4", "4096"}, "madvise-einval");
	EXPECT_EQ(r.out, rb_progress("file", 4, 4096) + "Read error: Success rc = 4096\n");
	r = rawblock({"rdwr", "file", "0", "2", "4096"}, "madvise-einval");
	EXPECT_EQ(r.out, rb_progress("file", 2, 4096) + "PASS\n");
}

TEST_F(Shimmed, FstatFails)
{
	Result r = rawblock({"read", "file", "0", "1"}, "fstat-eio");
	EXPECT_EQ(r.out, "Cannot stat file:  Input/output error\n");
	EXPECT_EQ(r.status, 1);
	// With a block size given, nothing asks for the status.
	r = rawblock({"read", "file", "0", "1", "4096"}, "fstat-eio");
	EXPECT_EQ(r.out, rb_progress("file", 1, 4096) + "PASS\n");
}

} // namespace
