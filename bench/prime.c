/* Touches SIZE MiB of anonymous memory, in huge pages where the kernel has
 * them, and frees it again, so that the next program finds that much memory
 * backed by the host of a virtual machine. */
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

int main(int argc, char *argv[])
{
	size_t size = (size_t)strtoul(argc > 1 ? argv[1] : "1100", NULL, 10) << 20;
	char *p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	if (p == MAP_FAILED)
		return 1;
	madvise(p, size, MADV_HUGEPAGE);
	memset(p, 1, size);
	return 0;
}
