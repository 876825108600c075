/* The least a program can do for one tryflags call: open the file named last
 * on the command line, print one line, close it. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
	const char *name = argv[argc - 1];
	int fd = open(name, O_RDONLY);

	if (fd < 0)
		return 1;
	printf("Succeed in opening file \"%s\"\n", name);
	close(fd);
	return 0;
}
