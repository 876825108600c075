// Filesystems mounted for a test in its scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <string>
#include <vector>

#include "child.h"

namespace probes_test {

// A filesystem's recipe: its host line of the table tests/filesystems
// (FILESYSTEMS names it), whose columns say how to make and mount it.
struct Recipe {
	std::string size, sector, type, options, mkfs; // "" where the table says "-"
	bool found = false;
};

inline Recipe recipe(const std::string &name)
{
	Recipe r;
	const std::string table = read_file(FILESYSTEMS);
	for (size_t at = 0, end; at < table.size(); at = end + 1) {
		end = table.find('\n', at);
		if (end == std::string::npos)
			end = table.size();
		std::vector<std::string> words;
		size_t rest = end;
		for (size_t i = at; i < end;) {
			while (i < end && (table[i] == ' ' || table[i] == '\t'))
				i++;
			if (i == end)
				break;
			if (words.size() == 7) { // the mkfs tool and its options
				rest = i;
				break;
			}
			size_t j = i;
			while (j < end && table[j] != ' ' && table[j] != '\t')
				j++;
			words.push_back(table.substr(i, j - i));
			i = j;
		}
		if (words.size() < 7 || words[0][0] == '#' || words[0] != name ||
		    (words[1] != "host" && words[1] != "both"))
			continue;
		const auto column = [](const std::string &w) { return w == "-" ? "" : w; };
		r.size = column(words[2]);
		r.sector = column(words[3]);
		r.type = words[4];
		r.options = column(words[5]);
		r.mkfs = column(table.substr(rest, end - rest));
		r.found = true;
		return r;
	}
	// A name the table lacks is the suite's mistake, not a skip.
	ADD_FAILURE() << "no host line for " << name << " in " FILESYSTEMS;
	return r;
}

// The filesystems of tests/filesystems's host lines: real ones on loop
// devices (tmpfs and ramfs need none), mounted in the scratch directory and
// taken down again however the test ends.
class Mount {
public:
	Mount(const ScratchDir &dir, const std::string &name) : mnt_(dir / "mnt")
	{
		mkdir(mnt_.c_str(), 0755);
		const Recipe r = recipe(name);
		if (!r.found) {
			why_ = "no host line for " + name + " in " FILESYSTEMS;
			return;
		}
		fstype_ = r.type;
		options_ = r.options;
		if (r.mkfs.empty()) {
			mount_("none");
			return;
		}
		const std::string image = image_ = dir / (name + ".img");
		const std::string mkfs =
			"truncate -s " + r.size + " " + image + " && " + r.mkfs + " " + image;
		if (!sh(mkfs)) {
			why_ = "cannot make the filesystem: " + mkfs;
			return;
		}
		// A 4 KiB logical sector makes smaller direct I/O misaligned.
		const std::string sector =
			r.sector == "512" ? "" : "--sector-size " + r.sector + " ";
		std::string dev = capture("losetup --find --show " + sector + image);
		if (dev.empty()) {
			why_ = "no loop device to attach " + image + " to";
			return;
		}
		loop_ = dev;
		mount_(loop_);
	}
	~Mount()
	{
		if (mounted_)
			umount2(mnt_.c_str(), MNT_DETACH);
		if (!loop_.empty())
			sh("losetup -d " + loop_);
	}
	Mount(const Mount &) = delete;
	Mount &operator=(const Mount &) = delete;

	bool ok() const { return mounted_; }
	// A plain unmount, which fails while anything still uses the filesystem.
	bool unmount()
	{
		if (!mounted_ || umount2(mnt_.c_str(), 0) != 0)
			return false;
		mounted_ = false;
		return true;
	}
	const std::string &image() const { return image_; }
	const std::string &why() const { return why_; }
	const std::string &dir() const { return mnt_; }
	bool remount_read_only()
	{
		return mount("none", mnt_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
	}
	// Unmounts and mounts again, which leaves no page of any file cached
	// (a loop-device filesystem only: tmpfs and ramfs would lose their files).
	bool mount_again()
	{
		if (loop_.empty() || !unmount())
			return false;
		mount_(loop_);
		return mounted_;
	}

private:
	void mount_(const std::string &source)
	{
		if (mount(source.c_str(), mnt_.c_str(), fstype_.c_str(), 0, options_.c_str()) !=
		    0) {
			why_ = "cannot mount " + fstype_ + ": " + strerror(errno);
			return;
		}
		mounted_ = true;
	}
	std::string mnt_;
	std::string image_;
	std::string loop_;
	std::string fstype_;
	std::string options_;
	std::string why_;
	bool mounted_ = false;
};

// Whether the filesystem of dir takes direct I/O, found out by an O_DIRECT
// open there: tmpfs takes it from Linux 6.6 on and refuses the open with
// EINVAL before, as ramfs always does.
inline bool takes_direct_io(const std::string &dir)
{
	const std::string path = dir + "/.direct-io-check";
	const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_DIRECT, 0600);
	const int err = errno;
	if (fd >= 0)
		close(fd);
	unlink(path.c_str());
	return fd >= 0 || err != EINVAL;
}

// Where a skip names dir: TMPDIR's value for a directory below it (a
// scratch directory of its own each case: the reason stays the same from
// case to case, so that a run's skips add up under one reason).
inline std::string place_of(const std::string &dir)
{
	const char *tmp = getenv("TMPDIR");
	const std::string top = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
	if (dir.compare(0, top.size(), top) == 0 && (dir.size() == top.size() || dir[top.size()] == '/'))
		return "TMPDIR (" + top + ")";
	return dir;
}

// Skips a test that needs direct I/O in dir where its filesystem has none.
#define SKIP_WITHOUT_DIRECT_IO(dir)                                                                \
	if (!takes_direct_io(dir))                                                                 \
	GTEST_SKIP() << "the filesystem of " << place_of(dir)                                      \
		     << " refuses direct I/O (tmpfs does before Linux 6.6); set TMPDIR to one that takes it"

inline std::string skip_reason(const std::string &name)
{
	if (geteuid() != 0)
		return "needs root to mount " + name;
	const std::string mkfs = recipe(name).mkfs;
	const std::string tool = mkfs.substr(0, mkfs.find(' '));
	if (!tool.empty() && !have_program(tool.c_str()))
		return tool + " is not installed";
	return "";
}

// The fault-injecting filesystem (fixtures/faultfs.cpp), mounted in the
// scratch directory by its own daemon and unmounted with fusermount3 -u
// however the test ends.
class FaultFs {
public:
	explicit FaultFs(const ScratchDir &dir) : mnt_(dir / "fuse"), log_(dir / "faultfs.log")
	{
		mkdir(mnt_.c_str(), 0755);
		if (geteuid() != 0) {
			why_ = "needs root to mount the fault-injecting filesystem";
			return;
		}
		if (std::string(FAULTFS).empty()) {
			why_ = "the fault-injecting filesystem was not built (needs libfuse3-dev)";
			return;
		}
		if (access("/dev/fuse", R_OK | W_OK) != 0) {
			why_ = "/dev/fuse is missing";
			return;
		}
		if (!have_program("fusermount3")) {
			why_ = "fusermount3 is not installed (fuse3)";
			return;
		}
		struct stat parent;
		if (stat(dir.path().c_str(), &parent) != 0)
			return;
		int blocked[2];
		if (pipe2(blocked, O_CLOEXEC) != 0)
			abort();
		blocked_ = blocked[0];
		pid_ = fork();
		if (pid_ == 0) {
			int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			dup2(fd, 1);
			dup2(fd, 2);
			dup2(blocked[1], 3); // without O_CLOEXEC
			setenv("FAULTFS_BLOCKED_FD", "3", 1);
			execl(FAULTFS, "faultfs", "-f", mnt_.c_str(), static_cast<char *>(nullptr));
			_exit(127);
		}
		close(blocked[1]);
		for (int i = 0; i < 1000; i++) {
			struct stat st;
			if (stat(mnt_.c_str(), &st) == 0 && st.st_dev != parent.st_dev) {
				mounted_ = true;
				return;
			}
			int status;
			if (waitpid(pid_, &status, WNOHANG) == pid_) {
				pid_ = -1;
				break;
			}
			usleep(10000);
		}
		why_ = "faultfs did not mount: " + read_file(log_);
	}
	~FaultFs()
	{
		if (blocked_ >= 0)
			close(blocked_);
		if (mounted_ && !sh("fusermount3 -u " + mnt_))
			umount2(mnt_.c_str(), MNT_DETACH);
		if (pid_ <= 0)
			return;
		for (int i = 0; i < 500; i++) {
			int status;
			if (waitpid(pid_, &status, WNOHANG) == pid_)
				return;
			usleep(10000);
		}
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
	FaultFs(const FaultFs &) = delete;
	FaultFs &operator=(const FaultFs &) = delete;

	bool ok() const { return mounted_; }
	const std::string &why() const { return why_; }
	const std::string &dir() const { return mnt_; }
	// A descriptor that gets one byte each time a read starts to block
	// (the fault block-read).
	int blocked_reads() const { return blocked_; }
	// Chooses the fault for the calls that follow ("none" to behave).
	bool inject(const std::string &fault)
	{
		const std::string line = fault + "\n";
		int fd = open((mnt_ + "/.fault").c_str(), O_WRONLY);
		if (fd < 0)
			return false;
		bool done =
			write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
		close(fd);
		return done;
	}

private:
	std::string mnt_;
	std::string log_;
	std::string why_;
	pid_t pid_ = -1;
	int blocked_ = -1;
	bool mounted_ = false;
};

// Mounts a filesystem of the type on var in the ScratchDir named scratch, or
// skips the test with the reason.
#define MOUNT_OR_SKIP(var, type)                                                                   \
	if (std::string why = skip_reason(type); !why.empty())                                     \
		GTEST_SKIP() << why;                                                               \
	Mount var(scratch, type);                                                                  \
	if (!var.ok())                                                                             \
		GTEST_SKIP() << var.why();

} // namespace probes_test
