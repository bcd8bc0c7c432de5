/* Counts the calls that force data to disk (fsync, fdatasync, syncfs,
 * sync_file_range, msync) of the process it is preloaded into
 * (LD_PRELOAD), and at exit writes "syncs N" to the file named by
 * ROAM_SYNC_COUNT_FILE. bench/run preloads it into rfsd to count the syncs
 * per upload. Every call is passed on to the C library unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

static atomic_ulong g_nSyncs;

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int fsync(int fd) {
  atomic_fetch_add(&g_nSyncs, 1);
  return NEXT(fsync)(fd);
}

int fdatasync(int fd) {
  atomic_fetch_add(&g_nSyncs, 1);
  return NEXT(fdatasync)(fd);
}

int syncfs(int fd) {
  atomic_fetch_add(&g_nSyncs, 1);
  return NEXT(syncfs)(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
  atomic_fetch_add(&g_nSyncs, 1);
  return NEXT(sync_file_range)(fd, offset, nbytes, flags);
}

int msync(void* addr, size_t length, int flags) {
  if (flags & MS_SYNC) atomic_fetch_add(&g_nSyncs, 1);
  return NEXT(msync)(addr, length, flags);
}

__attribute__((destructor)) static void WriteCount(void) {
  const char* pszFile = getenv("ROAM_SYNC_COUNT_FILE");
  if (!pszFile || !*pszFile) return;
  FILE* pOut = fopen(pszFile, "w");
  if (!pOut) return;
  fprintf(pOut, "syncs %lu\n", (unsigned long)atomic_load(&g_nSyncs));
  fclose(pOut);
}
