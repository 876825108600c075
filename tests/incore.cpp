// incore FILE: prints how many of FILE's pages are in the page cache, as
// the kernel answers mincore over a shared mapping of the file (mapping and
// asking fault nothing in).  Built statically for the guests of guest-run,
// whose busybox has no fincore.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: %s FILE\n", argv[0]);
		return 2;
	}
	int fd = open(argv[1], O_RDONLY);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0) {
		fprintf(stderr, "%s: %s\n", argv[1], strerror(errno));
		return 1;
	}
	const size_t size = static_cast<size_t>(st.st_size);
	long count = 0;
	if (size > 0) {
		void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
		const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
		const size_t pages = (size + page - 1) / page;
		unsigned char *resident = static_cast<unsigned char *>(malloc(pages));
		if (map == MAP_FAILED || resident == nullptr || mincore(map, size, resident) != 0) {
			fprintf(stderr, "%s: %s\n", argv[1], strerror(errno));
			return 1;
		}
		for (size_t i = 0; i < pages; i++)
			count += resident[i] & 1;
	}
	printf("%ld\n", count);
	return 0;
}
