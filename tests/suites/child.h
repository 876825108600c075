// Runs a probe as a child process and captures what it did.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace probes_test {

struct Result {
	int status = -1; // exit status, or 128 + signal number
	bool signaled = false;
	std::string out;
	std::string err;
};

struct Options {
	std::string cwd; // working directory ("" keeps it)
	mode_t umask = 022;
	uid_t uid = 0; // drop to this uid and gid when set
	gid_t gid = 0;
	bool drop = false;
	std::vector<std::string> env;           // added to a small fixed environment
	std::vector<std::string> wrapper;       // e.g. strace ... --, run before the program
	rlim_t file_size_limit = RLIM_INFINITY; // with SIGXFSZ ignored, so writes come up short
	int kill_after_ms = 0;                  // SIGKILL the child after this long, when set
	int kill_when_readable = -1;            // SIGKILL the child once this descriptor has data
	bool close_stdin = false;               // start it with descriptor 0 closed
	std::string stdout_path;                // standard output to this file, not captured
	std::string stderr_path;                // standard error to this file, not captured
	bool close_stdout = false;              // start it with descriptor 1 closed
	bool close_stderr = false;              // start it with descriptor 2 closed
	bool ignore_sigpipe = false;            // SIGPIPE ignored: a write without reader fails
};

// The probes of another architecture, cross-built, run under an emulator:
// PROBES_BUILD_DIR names the directory that holds them, in place of the
// native ones, and PROBES_EMULATOR the emulator's command (qemu-user with
// the target's library root, words split at spaces, the first a full path).
inline std::vector<std::string> emulator()
{
	std::vector<std::string> words;
	const char *e = getenv("PROBES_EMULATOR");
	std::string word;
	for (; e != nullptr && *e != '\0'; e++) {
		if (*e != ' ') {
			word += *e;
			continue;
		}
		if (!word.empty())
			words.push_back(word);
		word.clear();
	}
	if (!word.empty())
		words.push_back(word);
	return words;
}

inline bool emulated()
{
	return !emulator().empty();
}

// The program that runs for a native probe: the cross-built one where
// PROBES_BUILD_DIR is set.
inline std::string probe_path(const std::string &native_program)
{
	const char *dir = getenv("PROBES_BUILD_DIR");
	if (dir == nullptr)
		return native_program;
	return std::string(dir) + "/" + (native_program == TRYFLAGS ? "tryflags" : "rawblock");
}

// Whether the probe that runs is a 32-bit program (its ELF class).
inline bool probe_is_32_bit(const std::string &native_program)
{
	const std::string path = probe_path(native_program);
	unsigned char ident[5] = {};
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd >= 0) {
		if (read(fd, ident, sizeof(ident)) != sizeof(ident))
			ident[4] = 0;
		close(fd);
	}
	return ident[4] == 1; // ELFCLASS32
}

inline bool rawblock_is_32_bit()
{
	return probe_is_32_bit(RAWBLOCK);
}

// The child runs with a fixed, small environment so that nothing of the
// caller's (POSIXLY_CORRECT, a locale) changes what the probe prints.
inline Result run(const std::string &native_program, const std::string &argv0,
		  const std::vector<std::string> &args, const Options &opt = {})
{
	const bool probe = native_program == TRYFLAGS || native_program == RAWBLOCK;
	const std::string program = probe ? probe_path(native_program) : native_program;
	const std::vector<std::string> emu = probe ? emulator() : std::vector<std::string>{};

	std::vector<std::string> words = opt.wrapper;
	if (!emu.empty()) {
		words.insert(words.end(), emu.begin(), emu.end());
		words.insert(words.end(), {"-0", argv0, program});
	} else if (opt.wrapper.empty()) {
		words.push_back(argv0);
	} else {
		words.push_back(program);
	}
	words.insert(words.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (auto &w : words)
		argv.push_back(const_cast<char *>(w.c_str()));
	argv.push_back(nullptr);

	// The caller's entries replace the defaults of the same name.
	std::vector<std::string> envs = opt.env;
	auto add_default = [&envs](const std::string &entry) {
		const std::string key = entry.substr(0, entry.find('=') + 1);
		for (const auto &e : envs)
			if (e.compare(0, key.size(), key) == 0)
				return;
		envs.push_back(entry);
	};
	add_default("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
	add_default("LC_ALL=C");
	if (const char *asan = getenv("ASAN_OPTIONS"))
		add_default(std::string("ASAN_OPTIONS=") + asan);
	std::vector<char *> envp;
	for (auto &e : envs)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);

	const std::string exe = !opt.wrapper.empty() ? opt.wrapper[0]
				: !emu.empty()       ? emu[0]
						     : program;
	int exe_fd = open(exe.c_str(), O_RDONLY | O_CLOEXEC);
	int out[2], err[2];
	if (exe_fd < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		abort();

	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		dup2(err[1], 2);
		int null = open("/dev/null", O_RDONLY);
		dup2(null, 0);
		if (opt.close_stdin)
			close(0);
		if (!opt.stdout_path.empty()) {
			int fd = open(opt.stdout_path.c_str(), O_WRONLY);
			if (fd < 0 || dup2(fd, 1) != 1)
				_exit(122);
			close(fd);
		}
		if (!opt.stderr_path.empty()) {
			int fd = open(opt.stderr_path.c_str(), O_WRONLY);
			if (fd < 0 || dup2(fd, 2) != 2)
				_exit(122);
			close(fd);
		}
		if (opt.close_stdout)
			close(1);
		if (opt.close_stderr)
			close(2);
		if (opt.ignore_sigpipe)
			signal(SIGPIPE, SIG_IGN);
		umask(opt.umask);
		if (opt.file_size_limit != RLIM_INFINITY) {
			struct rlimit lim = {opt.file_size_limit, opt.file_size_limit};
			signal(SIGXFSZ, SIG_IGN);
			setrlimit(RLIMIT_FSIZE, &lim);
		}
		if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
			_exit(120);
		if (opt.drop &&
		    (setgroups(0, nullptr) != 0 || setgid(opt.gid) != 0 || setuid(opt.uid) != 0))
			_exit(121);
		// Executing through the descriptor opened before the uid
		// changed lets an unprivileged child start a program that
		// lies below a directory it may not search.  (Scripts such
		// as valgrind's wrapper need a path.)
		if (opt.drop)
			fexecve(exe_fd, argv.data(), envp.data());
		else
			execve(exe.c_str(), argv.data(), envp.data());
		_exit(127);
	}
	close(exe_fd);
	close(out[1]);
	close(err[1]);

	Result r;
	pollfd fds[3] = {
		{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {opt.kill_when_readable, POLLIN, 0}};
	int open_fds = 2;
	int wait_ms = opt.kill_after_ms > 0 ? opt.kill_after_ms : -1;
	while (open_fds > 0) {
		int ready = poll(fds, 3, wait_ms);
		if (ready == 0) {
			kill(pid, SIGKILL);
			wait_ms = -1;
			continue;
		}
		if (ready < 0)
			continue;
		if (fds[2].fd >= 0 && fds[2].revents != 0) {
			char byte;
			if (read(fds[2].fd, &byte, 1) != 1)
				abort();
			kill(pid, SIGKILL);
			fds[2].fd = -1;
		}
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			char buf[65536];
			ssize_t n = read(fds[i].fd, buf, sizeof(buf));
			if (n > 0) {
				(i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
				continue;
			}
			close(fds[i].fd);
			fds[i].fd = -1;
			open_fds--;
		}
	}
	// Neither stream captured (both on files), or the child closed them:
	// the guard still holds until the child ends.
	if (wait_ms > 0) {
		const int child = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
		pollfd ended = {child, POLLIN, 0};
		if (child >= 0 && poll(&ended, 1, wait_ms) == 0)
			kill(pid, SIGKILL);
		if (child >= 0)
			close(child);
	}
	int ws;
	waitpid(pid, &ws, 0);
	if (WIFSIGNALED(ws)) {
		r.signaled = true;
		r.status = 128 + WTERMSIG(ws);
	} else {
		r.status = WEXITSTATUS(ws);
	}
	return r;
}

// A fresh scratch directory, removed again when the test ends.
class ScratchDir {
public:
	ScratchDir()
	{
		std::string tmpl =
			(std::filesystem::temp_directory_path() / "probes.XXXXXX").string();
		if (mkdtemp(tmpl.data()) == nullptr)
			abort();
		path_ = tmpl;
	}
	~ScratchDir()
	{
		std::error_code ec;
		std::filesystem::remove_all(path_, ec);
	}
	ScratchDir(const ScratchDir &) = delete;
	ScratchDir &operator=(const ScratchDir &) = delete;
	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

inline std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
	for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
		s.replace(at, from.size(), to);
	return s;
}

// A shell command that finds the tools of the sbin directories (mkfs.*,
// losetup, filefrag) whatever PATH the suite runs with.
inline std::string with_sbin(const std::string &command)
{
	return "PATH=\"$PATH:/usr/local/sbin:/usr/sbin:/sbin\"; " + command;
}

// Runs a shell command quietly; true when it succeeded.
inline bool sh(const std::string &command)
{
	return system(with_sbin(command + " >/dev/null 2>&1").c_str()) == 0;
}

// The standard output of a shell command without its trailing newlines, or
// "" when the command fails.
inline std::string capture(const std::string &command)
{
	std::string out;
	FILE *p = popen(with_sbin(command + " 2>/dev/null").c_str(), "r");
	if (p == nullptr)
		return out;
	char buf[256];
	while (fgets(buf, sizeof(buf), p) != nullptr)
		out += buf;
	if (pclose(p) != 0)
		return "";
	while (!out.empty() && out.back() == '\n')
		out.pop_back();
	return out;
}

// Whether the probe that runs is linked static (it names no program
// interpreter, as readelf says), so that nothing can be preloaded into it.
inline bool probe_is_static(const std::string &native_program)
{
	const std::string headers =
		capture("LC_ALL=C readelf -lW '" + probe_path(native_program) + "'");
	return !headers.empty() && headers.find("program interpreter") == std::string::npos;
}

// The arguments quoted, for failure messages.
inline std::string describe(const std::vector<std::string> &args)
{
	std::string s = "(arguments:";
	for (const auto &a : args)
		s += " '" + a + "'";
	return s + ")";
}

// A wrapper that runs the program under memcheck, reporting to log any
// memory error and any block still allocated at exit.
inline std::vector<std::string> memcheck(const std::string &log)
{
	return {"/usr/bin/valgrind",     "-q",
		"--error-exitcode=99",   "--leak-check=full",
		"--show-leak-kinds=all", "--errors-for-leak-kinds=all",
		"--log-file=" + log};
}

inline bool have_program(const char *name)
{
	return sh(std::string("command -v ") + name);
}

inline std::string read_file(const std::string &path)
{
	std::string s;
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return s;
	char buf[65536];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		s.append(buf, static_cast<size_t>(n));
	close(fd);
	return s;
}

inline void write_file(const std::string &path, const std::string &data, mode_t mode = 0644)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
		abort();
	close(fd);
}

} // namespace probes_test
