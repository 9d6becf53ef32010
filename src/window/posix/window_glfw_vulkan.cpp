// GLFW + Vulkan 1.0. Textures are descriptor sets of the ImGui backend's layout, made by
// ImGui_ImplVulkan_AddTexture (added to the backend by cmake/imgui-1.86-backends.patch).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#define GLFW_INCLUDE_NONE
#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>
#include <imgui_impl_vulkan.h>

#include "window/posix/window_glfw.h"

namespace kest::window {

namespace {

// Handed to the backend and to each swapchain build as the least number of images. The driver may
// make more, so per-image work goes by wd_.ImageCount instead.
constexpr std::uint32_t kMinImageCount = 2;
// Sizes the descriptor pool in create_device, where one set is added for the font: 64 + 1 = 65.
constexpr std::uint32_t kMaxTextures = 64;

// Turns a result into text for the error strings that init, render and the upload functions
// return. Values without a case keep their number, so VK_TIMEOUT reads "VkResult 2".
std::string result_name(VkResult r) {
  switch (r) {
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS: return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_FORMAT_NOT_SUPPORTED: return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case VK_ERROR_SURFACE_LOST_KHR: return "VK_ERROR_SURFACE_LOST_KHR";
    case VK_ERROR_NATIVE_WINDOW_IN_USE_KHR: return "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR";
    case VK_ERROR_OUT_OF_DATE_KHR: return "VK_ERROR_OUT_OF_DATE_KHR";
    default: return "VkResult " + std::to_string(static_cast<int>(r));
  }
}

// The ImGui backend reports failures through this hook; the first one is kept.
VkResult g_backend_error = VK_SUCCESS;
// Vulkan errors are negative, so positive statuses such as VK_SUBOPTIMAL_KHR are ignored. The hook
// is a plain function pointer without a user argument, which is why the result lands in a global.
// A later error does not overwrite the first, and only init clears it, so once set it is reported
// by each later check.
void on_backend_result(VkResult r) {
  if (r < 0 && g_backend_error == VK_SUCCESS) g_backend_error = r;
}

// Draws ImGui frames into a GLFW window through a Vulkan swapchain. init builds everything in
// dependency order: instance, surface, device, swapchain, ImGui backend. The handles stay null
// until their step succeeds, so the destructor can clean up after a failure at any step. render
// then runs once per frame on the per-image resources in wd_, while font and texture uploads go
// through submit_once on a command pool of their own. Methods that return an optional string give
// an error text, or nullopt when the caller can carry on.
class VulkanRenderer final : public glfw::Renderer {
 public:
  // Tears down in reverse order of creation, after the device has finished its work. Textures go
  // first because releasing their sets needs both the backend and the descriptor pool. The loop
  // needs no device test: make_texture refuses to work before backend_ is set, so a non-empty
  // textures_ implies a live device.
  ~VulkanRenderer() override {
    if (device_) vkDeviceWaitIdle(device_);
    for (const Texture& t : textures_) {
      if (backend_) ImGui_ImplVulkan_RemoveTexture(t.set);
      vkDestroyImageView(device_, t.view, nullptr);
      vkDestroyImage(device_, t.image, nullptr);
      vkFreeMemory(device_, t.memory, nullptr);
    }
    if (backend_) ImGui_ImplVulkan_Shutdown();
    // wd_.Surface is set as soon as the device exists, so the surface is released by
    // ImGui_ImplVulkanH_DestroyWindow here, or directly in the other branch when no device was
    // made, and not twice.
    if (device_) {
      ImGui_ImplVulkanH_DestroyWindow(instance_, device_, &wd_, nullptr);  // also the surface
      if (sampler_) vkDestroySampler(device_, sampler_, nullptr);
      if (upload_pool_) vkDestroyCommandPool(device_, upload_pool_, nullptr);
      if (descriptor_pool_) vkDestroyDescriptorPool(device_, descriptor_pool_, nullptr);
      vkDestroyDevice(device_, nullptr);
    } else if (surface_) {
      vkDestroySurfaceKHR(instance_, surface_, nullptr);
    }
    if (instance_) vkDestroyInstance(instance_, nullptr);
  }

  // Has to take effect before the window is created: GLFW makes a Vulkan surface only for a window
  // without an OpenGL or OpenGL ES context.
  void set_window_hints() override { glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API); }
  bool client_api_is_opengl() const override { return false; }
  const char* window_failure_label() const override { return "window"; }

  // Runs once, on a window made with the hints above. After an error the object is only fit to be
  // destroyed; the destructor releases whatever was already made.
  std::optional<std::string> init(GLFWwindow* window) override {
    window_ = window;
    // The hook's result is global and outlives a renderer, so an error left by an earlier one must
    // not fail this start.
    g_backend_error = VK_SUCCESS;
    if (!glfwVulkanSupported()) return std::string("Vulkan: no Vulkan loader, or no driver that can draw to windows");
    std::uint32_t extension_count = 0;
    // The array belongs to GLFW and must not be freed. It names the surface extensions for the
    // window system, without which glfwCreateWindowSurface cannot work.
    const char** extensions = glfwGetRequiredInstanceExtensions(&extension_count);
    if (extensions == nullptr) return std::string("Vulkan: no driver offers surfaces for this window system");

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "KEST RUST";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo instance_info{};
    instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instance_info.pApplicationInfo = &app;
    instance_info.enabledExtensionCount = extension_count;
    instance_info.ppEnabledExtensionNames = extensions;
    if (VkResult r = vkCreateInstance(&instance_info, nullptr, &instance_); r != VK_SUCCESS) {
      // The destructor decides by the handle, so a failed call must leave it null. The same is
      // done after the other creation calls.
      instance_ = VK_NULL_HANDLE;
      return "Vulkan instance: " + result_name(r);
    }
    if (VkResult r = glfwCreateWindowSurface(instance_, window, nullptr, &surface_); r != VK_SUCCESS) {
      surface_ = VK_NULL_HANDLE;
      return "Vulkan surface: " + result_name(r) + " (" + glfw::last_glfw_error() + ")";
    }
    // Needs the surface, because whether a queue family can present is asked per surface.
    if (!pick_device()) return std::string("Vulkan: no device can draw to this window");
    if (auto error = create_device()) return error;
    // Comes before the backend, which builds its pipeline for wd_.RenderPass and is told the real
    // image count.
    if (auto error = create_swapchain()) return error;

    ImGui_ImplVulkan_InitInfo info{};
    info.Instance = instance_;
    info.PhysicalDevice = gpu_;
    info.Device = device_;
    info.QueueFamily = queue_family_;
    info.Queue = queue_;
    info.DescriptorPool = descriptor_pool_;
    info.MinImageCount = kMinImageCount;
    info.ImageCount = wd_.ImageCount;
    info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    info.CheckVkResultFn = &on_backend_result;
    if (!ImGui_ImplVulkan_Init(&info, wd_.RenderPass)) return std::string("Vulkan: the ImGui backend could not start");
    // Set before the error check below, so that the destructor also shuts down a backend whose
    // pipeline failed.
    backend_ = true;
    // ImGui_ImplVulkan_Init does not return failures of its Vulkan calls; they arrive through
    // on_backend_result.
    if (g_backend_error != VK_SUCCESS) return "Vulkan pipeline: " + result_name(g_backend_error);
    return std::nullopt;
  }

  // The backend records the copy of the font atlas and submit_once waits until it is done, so the
  // staging objects can be dropped right after, on success and on failure alike. Two sources of
  // error are checked: the submission itself, and the backend's own calls while recording.
  std::optional<std::string> upload_fonts() override {
    const VkResult r = submit_once([](VkCommandBuffer cb) { ImGui_ImplVulkan_CreateFontsTexture(cb); });
    ImGui_ImplVulkan_DestroyFontUploadObjects();
    if (r != VK_SUCCESS) return "Vulkan font upload: " + result_name(r);
    if (g_backend_error != VK_SUCCESS) return "Vulkan font upload: " + result_name(g_backend_error);
    return std::nullopt;
  }

  std::optional<std::string> reupload_fonts() override {
    vkDeviceWaitIdle(device_);  // the old font texture may still be in use by a frame in flight
    return upload_fonts();
  }

  void new_frame() override { ImGui_ImplVulkan_NewFrame(); }

  // Draws and presents one frame: acquire an image, wait for its previous use to end, record,
  // submit, present. nullopt means that there is no error to report, not that a frame was shown: a
  // zero-sized window or an outdated swapchain skips the frame.
  std::optional<std::string> render(ImDrawData* data, const std::array<float, 4>& clear) override {
    if (rebuild_swapchain_) {
      int w = 0, h = 0;
      glfwGetFramebufferSize(window_, &w, &h);
      // A minimised window can have a 0 x 0 framebuffer, for which no swapchain can be made.
      // rebuild_swapchain_ stays set, so the next call tries again.
      if (w <= 0 || h <= 0) return std::nullopt;
      ImGui_ImplVulkan_SetMinImageCount(kMinImageCount);
      ImGui_ImplVulkanH_CreateOrResizeWindow(instance_, gpu_, device_, &wd_, queue_family_, nullptr, w, h,
                                             kMinImageCount);
      wd_.FrameIndex = 0;
      rebuild_swapchain_ = false;
    }
    // The semaphores have an index of their own because the image index is known only once the
    // acquire has returned, and the acquire already needs a semaphore to signal.
    const VkSemaphore acquired = wd_.FrameSemaphores[wd_.SemaphoreIndex].ImageAcquiredSemaphore;
    const VkSemaphore rendered = wd_.FrameSemaphores[wd_.SemaphoreIndex].RenderCompleteSemaphore;
    // Blocks without a timeout and writes the image's number to wd_.FrameIndex. The image may
    // still be in use by the display at that point; the GPU waits on `acquired` before writing to
    // it.
    VkResult r = vkAcquireNextImageKHR(device_, wd_.Swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE, &wd_.FrameIndex);
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
      rebuild_swapchain_ = true;
      return std::nullopt;
    }
    if (r != VK_SUCCESS) return "Vulkan acquire: " + result_name(r);

    ImGui_ImplVulkanH_Frame& fd = wd_.Frames[wd_.FrameIndex];
    // The fence belongs to the last submission that used this image's command buffer. Resetting
    // the pool while that work is pending is not allowed. The helper creates the fences signalled,
    // so an image's first use does not block.
    if ((r = vkWaitForFences(device_, 1, &fd.Fence, VK_TRUE, UINT64_MAX)) != VK_SUCCESS) return "Vulkan fence: " + result_name(r);
    // vkQueueSubmit requires an unsignalled fence, so it is reset between the wait and the
    // submission below.
    vkResetFences(device_, 1, &fd.Fence);
    vkResetCommandPool(device_, fd.CommandPool, 0);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(fd.CommandBuffer, &begin);
    // The clear colour is taken anew each frame, four floats in RGBA order, and pass.pClearValues
    // points at this copy.
    std::memcpy(wd_.ClearValue.color.float32, clear.data(), sizeof(float) * 4);
    VkRenderPassBeginInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    pass.renderPass = wd_.RenderPass;
    pass.framebuffer = fd.Framebuffer;
    pass.renderArea.extent.width = static_cast<std::uint32_t>(wd_.Width);
    pass.renderArea.extent.height = static_cast<std::uint32_t>(wd_.Height);
    pass.clearValueCount = 1;
    pass.pClearValues = &wd_.ClearValue;
    vkCmdBeginRenderPass(fd.CommandBuffer, &pass, VK_SUBPASS_CONTENTS_INLINE);
    ImGui_ImplVulkan_RenderDrawData(data, fd.CommandBuffer);
    vkCmdEndRenderPass(fd.CommandBuffer);
    vkEndCommandBuffer(fd.CommandBuffer);

    // Only colour output waits for the image; earlier stages such as vertex work may start before
    // it is available.
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &acquired;
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &fd.CommandBuffer;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &rendered;
    // Signals `rendered` for the present below and fd.Fence for the wait the next time this image
    // comes up.
    if ((r = vkQueueSubmit(queue_, 1, &submit, fd.Fence)) != VK_SUCCESS) return "Vulkan submit: " + result_name(r);

    VkPresentInfoKHR present{};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &rendered;
    present.swapchainCount = 1;
    present.pSwapchains = &wd_.Swapchain;
    present.pImageIndices = &wd_.FrameIndex;
    r = vkQueuePresentKHR(queue_, &present);
    // The window no longer matches the swapchain, for example after a resize. That is not an
    // error: the next call rebuilds before it acquires.
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
      rebuild_swapchain_ = true;
      return std::nullopt;
    }
    if (r != VK_SUCCESS) return "Vulkan present: " + result_name(r);
    // Moves on to the next semaphore pair; with three images the index runs 0, 1, 2, 0.
    wd_.SemaphoreIndex = (wd_.SemaphoreIndex + 1) % wd_.ImageCount;
    // Errors the backend met while recording or rebuilding surface here, after the frame has been
    // presented.
    if (g_backend_error != VK_SUCCESS) return "Vulkan draw: " + result_name(g_backend_error);
    return std::nullopt;
  }

  // The returned id is the descriptor set itself, which ImGui hands back to the backend when
  // drawing. textures_ keeps the image, memory and view behind it until destroy_texture or the
  // destructor. On failure nothing is kept and the result is nullptr; there is no set to release
  // then, because make_texture creates it last.
  ImTextureID create_texture(const Image& image) override {
    Texture t;
    if (!make_texture(image, t)) {
      if (t.view) vkDestroyImageView(device_, t.view, nullptr);
      if (t.image) vkDestroyImage(device_, t.image, nullptr);
      if (t.memory) vkFreeMemory(device_, t.memory, nullptr);
      return nullptr;
    }
    textures_.push_back(t);
    return reinterpret_cast<ImTextureID>(t.set);
  }

  // Finds the texture by its descriptor set. An unknown id is ignored, and so is nullptr, since a
  // stored set is never null.
  void destroy_texture(ImTextureID texture) override {
    const auto it = std::find_if(textures_.begin(), textures_.end(),
                                 [&](const Texture& t) { return reinterpret_cast<ImTextureID>(t.set) == texture; });
    if (it == textures_.end()) return;
    // A frame in flight may still sample it: the device finishes its work first
    // (rare: a background picture every few seconds).
    vkDeviceWaitIdle(device_);
    if (backend_) ImGui_ImplVulkan_RemoveTexture(it->set);
    vkDestroyImageView(device_, it->view, nullptr);
    vkDestroyImage(device_, it->image, nullptr);
    vkFreeMemory(device_, it->memory, nullptr);
    textures_.erase(it);
  }

 private:
  // The Vulkan objects behind one texture id. They are plain handles without a destructor, so
  // copying a Texture into the vector is harmless and each owner path frees them explicitly. A
  // null field means that step was not reached.
  struct Texture {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
  };

  // A device with a queue family that draws and presents to the surface; a discrete
  // GPU is preferred over the first one found.
  bool pick_device() {
    std::uint32_t count = 0;
    if (vkEnumeratePhysicalDevices(instance_, &count, nullptr) != VK_SUCCESS || count == 0) return false;
    std::vector<VkPhysicalDevice> gpus(count);
    if (vkEnumeratePhysicalDevices(instance_, &count, gpus.data()) != VK_SUCCESS) return false;
    bool found = false;
    bool found_discrete = false;
    for (VkPhysicalDevice gpu : gpus) {
      const std::optional<std::uint32_t> family = drawing_family(gpu);
      if (!family) continue;
      VkPhysicalDeviceProperties props;
      vkGetPhysicalDeviceProperties(gpu, &props);
      const bool discrete = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
      // Keeps the current choice unless it is not discrete and this one is. For integrated,
      // discrete, discrete the first is taken, the second replaces it and the third is skipped.
      if (found && (found_discrete || !discrete)) continue;
      gpu_ = gpu;
      queue_family_ = *family;
      found = true;
      found_discrete = discrete;
    }
    return found;
  }

  // Returns the lowest family that can both draw and present. Asking for both in one family lets a
  // single queue do all the work, so images never have to be shared or handed over between
  // families.
  std::optional<std::uint32_t> drawing_family(VkPhysicalDevice gpu) const {
    std::uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(gpu, &families, nullptr);
    std::vector<VkQueueFamilyProperties> props(families);
    vkGetPhysicalDeviceQueueFamilyProperties(gpu, &families, props.data());
    for (std::uint32_t i = 0; i < families; ++i) {
      VkBool32 present = VK_FALSE;
      if ((props[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) &&
          vkGetPhysicalDeviceSurfaceSupportKHR(gpu, i, surface_, &present) == VK_SUCCESS && present)
        return i;
    }
    return std::nullopt;
  }

  // Creates the device and the objects that live as long as it does: queue, descriptor pool,
  // upload command pool and sampler. An early return leaves the earlier ones to the destructor.
  std::optional<std::string> create_device() {
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.queueFamilyIndex = queue_family_;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    // Swapchains are an extension, not core Vulkan; a device that lacks it makes vkCreateDevice
    // fail with VK_ERROR_EXTENSION_NOT_PRESENT.
    const char* device_extensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    VkDeviceCreateInfo device_info{};
    device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.enabledExtensionCount = 1;
    device_info.ppEnabledExtensionNames = device_extensions;
    if (VkResult r = vkCreateDevice(gpu_, &device_info, nullptr, &device_); r != VK_SUCCESS) {
      device_ = VK_NULL_HANDLE;
      return "Vulkan device: " + result_name(r);
    }
    vkGetDeviceQueue(device_, queue_family_, 0, &queue_);
    wd_.Surface = surface_;  // from here on ImGui_ImplVulkanH_DestroyWindow releases it

    VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kMaxTextures + 1};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // Without this flag single sets could not be given back to the pool, as happens when a texture
    // is destroyed.
    pool_info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pool_info.maxSets = kMaxTextures + 1;  // the font's set too
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    if (VkResult r = vkCreateDescriptorPool(device_, &pool_info, nullptr, &descriptor_pool_); r != VK_SUCCESS) {
      descriptor_pool_ = VK_NULL_HANDLE;
      return "Vulkan descriptor pool: " + result_name(r);
    }

    VkCommandPoolCreateInfo cmd_info{};
    cmd_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // For the short-lived buffers of submit_once; each swapchain image has its own pool in
    // wd_.Frames.
    cmd_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    cmd_info.queueFamilyIndex = queue_family_;
    if (VkResult r = vkCreateCommandPool(device_, &cmd_info, nullptr, &upload_pool_); r != VK_SUCCESS) {
      upload_pool_ = VK_NULL_HANDLE;
      return "Vulkan command pool: " + result_name(r);
    }

    // Textures: linear filtering, clamped at the edges, one mip level.
    VkSamplerCreateInfo sampler_info{};
    sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler_info.magFilter = VK_FILTER_LINEAR;
    sampler_info.minFilter = VK_FILTER_LINEAR;
    sampler_info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler_info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.maxAnisotropy = 1.0f;
    sampler_info.minLod = 0.0f;
    sampler_info.maxLod = 0.0f;
    if (VkResult r = vkCreateSampler(device_, &sampler_info, nullptr, &sampler_); r != VK_SUCCESS) {
      sampler_ = VK_NULL_HANDLE;
      return "Vulkan sampler: " + result_name(r);
    }
    return std::nullopt;
  }

  // Fills wd_ with the format, present mode, swapchain, render pass and per-image frames. Needs
  // the device and wd_.Surface from create_device.
  std::optional<std::string> create_swapchain() {
    // In order of preference. These are UNORM formats, so colours are stored as ImGui gives them,
    // without an sRGB conversion on write.
    const VkFormat formats[] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8_UNORM,
                                VK_FORMAT_R8G8B8_UNORM};
    std::uint32_t format_count = 0;
    // The helper below falls back on the surface's first format when none of ours is offered, so
    // there has to be at least one.
    if (vkGetPhysicalDeviceSurfaceFormatsKHR(gpu_, surface_, &format_count, nullptr) != VK_SUCCESS || format_count == 0)
      return std::string("Vulkan swapchain: the surface offers no format");
    wd_.SurfaceFormat = ImGui_ImplVulkanH_SelectSurfaceFormat(gpu_, surface_, formats, 4, VK_COLORSPACE_SRGB_NONLINEAR_KHR);
    // FIFO is the one mode Vulkan requires wherever presenting is supported. It shows images at
    // the vertical blank, so there is no tearing.
    const VkPresentModeKHR modes[] = {VK_PRESENT_MODE_FIFO_KHR};
    wd_.PresentMode = ImGui_ImplVulkanH_SelectPresentMode(gpu_, surface_, modes, 1);
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    ImGui_ImplVulkanH_CreateOrResizeWindow(instance_, gpu_, device_, &wd_, queue_family_, nullptr, w, h, kMinImageCount);
    // The helper returns nothing, so success is read from what it left in wd_, first the shared
    // objects and then those of each image.
    if (wd_.Swapchain == VK_NULL_HANDLE || wd_.RenderPass == VK_NULL_HANDLE || wd_.ImageCount == 0 ||
        wd_.Frames == nullptr)
      return std::string("Vulkan swapchain: could not be created");
    for (std::uint32_t i = 0; i < wd_.ImageCount; ++i) {
      if (wd_.Frames[i].Framebuffer == VK_NULL_HANDLE || wd_.Frames[i].CommandBuffer == VK_NULL_HANDLE)
        return std::string("Vulkan swapchain: could not be created");
    }
    return std::nullopt;
  }

  // Records with `record`, submits and waits for the queue.
  VkResult submit_once(const std::function<void(VkCommandBuffer)>& record) {
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = upload_pool_;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkResult r = vkAllocateCommandBuffers(device_, &alloc, &cb);
    if (r != VK_SUCCESS) return r;
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    r = vkBeginCommandBuffer(cb, &begin);
    if (r == VK_SUCCESS) {
      record(cb);
      r = vkEndCommandBuffer(cb);
    }
    if (r == VK_SUCCESS) {
      VkSubmitInfo submit{};
      submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
      submit.commandBufferCount = 1;
      submit.pCommandBuffers = &cb;
      r = vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE);
    }
    if (r == VK_SUCCESS) r = vkQueueWaitIdle(queue_);
    vkFreeCommandBuffers(device_, upload_pool_, 1, &cb);
    return r;
  }

  // Returns the lowest memory type that the resource accepts and that has all wanted flags; extra
  // flags do not matter. With type_bits 0b110, type 0 is skipped whatever its flags, and type 2 is
  // returned if type 1 lacks one of them.
  std::optional<std::uint32_t> memory_type(std::uint32_t type_bits, VkMemoryPropertyFlags wanted) const {
    VkPhysicalDeviceMemoryProperties props;
    vkGetPhysicalDeviceMemoryProperties(gpu_, &props);
    for (std::uint32_t i = 0; i < props.memoryTypeCount; ++i) {
      if ((type_bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
    }
    return std::nullopt;
  }

  // Fills `t` step by step. On false it holds whatever was made so far, which create_texture then
  // destroys. image.rgba must hold width * height * 4 bytes, as the buffer is sized from the
  // pixels and the copy from the dimensions: 256 x 128 needs 131072.
  bool make_texture(const Image& image, Texture& t) {
    if (!backend_) return false;
    const VkDeviceSize size = image.rgba.size();
    const VkExtent3D extent{static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height), 1};

    VkImageCreateInfo image_info{};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    image_info.extent = extent;
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Written once by the copy, then read by the shader; both uses must be declared at creation.
    image_info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(device_, &image_info, nullptr, &t.image) != VK_SUCCESS) {
      t.image = VK_NULL_HANDLE;
      return false;
    }
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device_, t.image, &req);
    const auto device_type = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!device_type) return false;
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The driver's size, which can exceed the pixel data because of alignment and tiling.
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = *device_type;
    if (vkAllocateMemory(device_, &alloc, nullptr, &t.memory) != VK_SUCCESS) {
      t.memory = VK_NULL_HANDLE;
      return false;
    }
    // The view below can only be created once the image has memory.
    if (vkBindImageMemory(device_, t.image, t.memory, 0) != VK_SUCCESS) return false;

    VkImageViewCreateInfo view_info{};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = t.image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    view_info.subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    view_info.subresourceRange.levelCount = 1;
    view_info.subresourceRange.layerCount = 1;
    if (vkCreateImageView(device_, &view_info, nullptr, &t.view) != VK_SUCCESS) {
      t.view = VK_NULL_HANDLE;
      return false;
    }

    // Pixels go through a host-visible staging buffer.
    VkBuffer staging = VK_NULL_HANDLE;
    VkDeviceMemory staging_memory = VK_NULL_HANDLE;
    // Stays false unless the whole chain succeeds, so that the staging objects are released in one
    // place whatever step failed.
    bool uploaded = false;
    VkBufferCreateInfo buffer_info{};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.size = size;
    buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(device_, &buffer_info, nullptr, &staging) == VK_SUCCESS) {
      VkMemoryRequirements breq;
      vkGetBufferMemoryRequirements(device_, staging, &breq);
      // Coherent memory makes the memcpy visible to the device without an explicit flush.
      const auto host_type = memory_type(breq.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                                  VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
      VkMemoryAllocateInfo balloc{};
      balloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
      balloc.allocationSize = breq.size;
      // The 0 is never used for an allocation: the condition below tests host_type first.
      balloc.memoryTypeIndex = host_type.value_or(0);
      void* mapped = nullptr;
      if (host_type && vkAllocateMemory(device_, &balloc, nullptr, &staging_memory) == VK_SUCCESS &&
          vkBindBufferMemory(device_, staging, staging_memory, 0) == VK_SUCCESS &&
          vkMapMemory(device_, staging_memory, 0, size, 0, &mapped) == VK_SUCCESS) {
        std::memcpy(mapped, image.rgba.data(), static_cast<std::size_t>(size));
        vkUnmapMemory(device_, staging_memory);
        uploaded = submit_once([&](VkCommandBuffer cb) { record_upload(cb, staging, t.image, extent); }) == VK_SUCCESS;
      }
    }
    if (staging) vkDestroyBuffer(device_, staging, nullptr);
    if (staging_memory) vkFreeMemory(device_, staging_memory, nullptr);
    if (!uploaded) return false;

    // The layout named here must be the one in which record_upload leaves the image.
    t.set = ImGui_ImplVulkan_AddTexture(sampler_, t.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    return t.set != VK_NULL_HANDLE;
  }

  // Records a barrier, the copy and a second barrier. The first moves the image from its undefined
  // layout, whose contents may be discarded, to one that can be copied into; the second makes it
  // readable by shaders.
  static void record_upload(VkCommandBuffer cb, VkBuffer staging, VkImage image, VkExtent3D extent) {
    VkImageMemoryBarrier to_copy{};
    to_copy.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    to_copy.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_copy.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    to_copy.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    to_copy.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_copy.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_copy.image = image;
    to_copy.subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    to_copy.subresourceRange.levelCount = 1;
    to_copy.subresourceRange.layerCount = 1;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                         &to_copy);
    // Row length and image height stay 0, which tells Vulkan that the rows are tightly packed, as
    // they are in image.rgba.
    VkBufferImageCopy region{};
    region.imageSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    region.imageSubresource.layerCount = 1;
    region.imageExtent = extent;
    vkCmdCopyBufferToImage(cb, staging, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // Starts as a copy so that the image and its range carry over; only the access masks and
    // layouts change.
    VkImageMemoryBarrier to_read = to_copy;
    to_read.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_read.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    to_read.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    to_read.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    // Fragment shaders wait for the copy, so no draw samples half-written pixels.
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &to_read);
  }

  GLFWwindow* window_ = nullptr;
  VkInstance instance_ = VK_NULL_HANDLE;
  // Released through wd_ once the device exists, see create_device.
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  VkPhysicalDevice gpu_ = VK_NULL_HANDLE;
  std::uint32_t queue_family_ = 0;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
  VkCommandPool upload_pool_ = VK_NULL_HANDLE;
  VkSampler sampler_ = VK_NULL_HANDLE;
  // Swapchain, render pass, framebuffers, command buffers, fences and semaphores. The helper
  // replaces them on a rebuild, so references into Frames must not be kept across render calls.
  ImGui_ImplVulkanH_Window wd_;
  // True once ImGui_ImplVulkan_Init has succeeded; guards texture creation and the backend's
  // shutdown.
  bool backend_ = false;
  // Set by render when acquire or present finds the swapchain outdated, cleared after the rebuild
  // at the start of a later call.
  bool rebuild_swapchain_ = false;
  std::vector<Texture> textures_;
};

}  // namespace

// Hands a new renderer over to the shared GLFW window loop, which takes ownership of it.
std::optional<std::string> run_vulkan_window(const WindowParams& params, const AppFactory& factory) {
  return glfw::run_window("vulkan", std::make_unique<VulkanRenderer>(), params, factory);
}

}  // namespace kest::window
