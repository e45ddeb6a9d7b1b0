/* A writer that needs no system call to write: it maps FILE shared and
 * writable, writes to its first page once (so that the page is dirty and
 * writable from then on, and later writes cause no fault, no time update
 * and no inotify event), closes the descriptor and creates DIR/mapped.
 * Once DIR/write appears it writes BYTE at OFFSET through the same page,
 * creates DIR/written and ends.
 *
 *   map_writer FILE DIR OFFSET BYTE
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int mark(const char* dir, const char* name) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    return fd >= 0 && close(fd) == 0 ? 0 : -1;
}

static int waits_for(const char* dir, const char* name) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    const struct timespec pause = {0, 1000000};
    for (int i = 0; i < 120000; ++i) { /* two minutes at most */
        if (access(path, F_OK) == 0) {
            return 0;
        }
        nanosleep(&pause, NULL);
    }
    return -1;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: map_writer FILE DIR OFFSET BYTE\n");
        return 2;
    }
    const long offset = strtol(argv[3], NULL, 10);
    const int fd = open(argv[1], O_RDWR);
    if (fd < 0 || offset < 0 || offset >= 4096) {
        perror(argv[1]);
        return 1;
    }
    char* page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    page[0] = page[0];
    close(fd);
    if (mark(argv[2], "mapped") != 0 || waits_for(argv[2], "write") != 0) {
        perror(argv[2]);
        return 1;
    }
    page[offset] = argv[4][0];
    return mark(argv[2], "written") == 0 ? 0 : 1;
}
