// How many of a file's pages are in the page cache, as the kernel answers
// mincore over a shared mapping of the file (mapping and asking fault
// nothing in).  C library only, so that the guests' static helper can use
// it as well as the suites.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

// The number of the file's pages in the page cache, or -1 (errno set) when
// it cannot be told.
inline long cached_pages(const char *path)
{
	int fd = open(path, O_RDONLY);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	const size_t size = static_cast<size_t>(st.st_size);
	if (size == 0) {
		close(fd);
		return 0;
	}
	void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
	close(fd);
	if (map == MAP_FAILED)
		return -1;
	const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	std::vector<unsigned char> resident((size + page - 1) / page);
	long count = -1;
	if (mincore(map, size, resident.data()) == 0) {
		count = 0;
		for (unsigned char r : resident)
			count += r & 1;
	}
	munmap(map, size);
	return count;
}
