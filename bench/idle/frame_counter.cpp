// A preloaded library for bench-idle: counts the frames a program presents
// (glfwSwapBuffers for OpenGL, vkQueuePresentKHR for Vulkan) and keeps the count
// as 8 bytes at the start of the file named by KEST_FRAME_COUNTER, where the
// measuring script samples it. Each call goes on to the real function.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

extern "C" {
struct GLFWwindow;
using VkQueue = struct VkQueue_T*;
struct VkPresentInfoKHR;
using VkResult = int;
}

namespace {

std::atomic<std::uint64_t> g_frames{0};

void count_frame() {
  static const int fd = [] {
    const char* path = std::getenv("KEST_FRAME_COUNTER");
    return path ? open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
  }();
  const std::uint64_t n = g_frames.fetch_add(1, std::memory_order_relaxed) + 1;
  if (fd >= 0) (void)!pwrite(fd, &n, sizeof n, 0);
}

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void glfwSwapBuffers(GLFWwindow* window) {
  static const auto real = next<void (*)(GLFWwindow*)>("glfwSwapBuffers");
  count_frame();
  if (real) real(window);
}

extern "C" __attribute__((visibility("default"))) VkResult vkQueuePresentKHR(VkQueue queue,
                                                                               const VkPresentInfoKHR* info) {
  static const auto real = next<VkResult (*)(VkQueue, const VkPresentInfoKHR*)>("vkQueuePresentKHR");
  count_frame();
  return real ? real(queue, info) : -1;
}
