// tests/fixtures/mkfs-image, which the guest step makes its disks with, as a
// user on a machine where root has a filesystem loop-mounted from a file in
// a private directory: mkfs.btrfs alone fails there ("cannot check mount
// status"), and the fixture still makes the image.  As root (to mount, and
// to run the fixture as the user nobody).
#include <gtest/gtest.h>

#include "child.h"
#include "mounts.h"

using namespace probes_test;

namespace {

const uid_t nobody = 65534;

TEST(MkfsImage, BtrfsBesideAnotherUsersLoopMount)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to loop-mount a private file and to run as nobody";
	if (!have_program("mkfs.btrfs"))
		GTEST_SKIP() << "mkfs.btrfs is not installed";
	ScratchDir scratch; // 0700: nobody cannot stat the loop device's backing file
	MOUNT_OR_SKIP(fs, "ext4");
	ScratchDir user;
	ASSERT_EQ(chmod(user.path().c_str(), 0755), 0);
	ASSERT_EQ(chown(user.path().c_str(), nobody, nobody), 0);
	const std::string image = user / "b.img";
	write_file(image, "");
	ASSERT_EQ(truncate(image.c_str(), 256 << 20), 0);
	ASSERT_EQ(chown(image.c_str(), nobody, nobody), 0);

	Options opt;
	opt.cwd = user.path();
	opt.drop = true;
	opt.uid = nobody;
	opt.gid = nobody;
	opt.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + user.path()};
	// The plain tool fails here (btrfs-progs 6.2 does), which is what the
	// fixture is for; one that does not fail shows the case is gone.
	Result plain = run("/bin/sh", "sh",
			   {"-c", "PATH=$PATH:/usr/sbin:/sbin exec mkfs.btrfs -q -f \"$0\"", image}, opt);
	printf("mkfs.btrfs alone, as nobody: exit %d %s", plain.status,
	       plain.err.find("cannot check mount status") != std::string::npos
		       ? "(cannot check mount status)\n"
		       : "\n");
	ASSERT_EQ(truncate(image.c_str(), 0), 0);
	ASSERT_EQ(truncate(image.c_str(), 256 << 20), 0);

	// The fixture runs from a copy that nobody can read: the checkout may
	// lie in a directory nobody cannot search (a home directory of mode 0700).
	const std::string fixture = user / "mkfs-image";
	const std::string text = read_file(FIXTURES "/mkfs-image");
	ASSERT_NE(text, "") << "cannot read " FIXTURES "/mkfs-image";
	write_file(fixture, text, 0755);
	Result r = run("/bin/bash", "bash", {fixture, "btrfs", image, "-q", "-f"}, opt);
	if (r.status == 77)
		GTEST_SKIP() << r.out;
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	char magic[9] = "";
	int fd = open(image.c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(pread(fd, magic, 8, 0x10040), 8);
	close(fd);
	EXPECT_STREQ(magic, "_BHRfS_M") << "no btrfs superblock in the image";
}

} // namespace
