// Win32 + Direct3D 11 (feature level 10.0 or higher, as the ImGui shaders need).
#include "window/win32/window_win32.h"

#include <d3d11.h>
#include <dxgi.h>

#include <algorithm>
#include <vector>

#include <imgui_impl_dx11.h>

namespace kest::window {

namespace {

// Drops one COM reference and clears the caller's own pointer, which is why it takes the pointer
// by reference: a second call, or one on an object never created, does nothing.
template <class T>
void release(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// The raw COM pointers each hold one reference owned by this object, so an early return from
// init() needs no cleanup of its own. target_ is rebuilt on every resize, and while it is null
// render() returns an error instead of drawing.
class D3d11Renderer final : public win32::Renderer {
 public:
  // Goes from dependents to the device they were made from. The ImGui backend shuts down while
  // context_ and device_ are still held, and only if it started; the null checks in release()
  // cover an init() that stopped halfway.
  ~D3d11Renderer() override {
    for (ID3D11ShaderResourceView*& view : textures_) release(view);
    if (backend_) ImGui_ImplDX11_Shutdown();
    release(target_);
    release(swapchain_);
    release(context_);
    release(device_);
  }

  // Builds in order of dependence: device and swapchain, then the view on the back buffer, then
  // the ImGui backend. The first failure ends it with an error text.
  std::optional<std::string> init(HWND hwnd, int width, int height) override {
    DXGI_SWAP_CHAIN_DESC sd{};
    sd.BufferCount = 2;
    sd.BufferDesc.Width = static_cast<UINT>(width);
    sd.BufferDesc.Height = static_cast<UINT>(height);
    sd.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    sd.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    sd.OutputWindow = hwnd;
    sd.SampleDesc.Count = 1;
    sd.Windowed = TRUE;
    sd.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    // Tried in this order, so the highest level the adapter supports is chosen.
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0};
    D3D_FEATURE_LEVEL level{};
    HRESULT hr = D3D11CreateDeviceAndSwapChain(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 3,
                                               D3D11_SDK_VERSION, &sd, &swapchain_, &device_, &level, &context_);
    if (hr == DXGI_ERROR_UNSUPPORTED)  // no such GPU: Windows' software rasteriser
      hr = D3D11CreateDeviceAndSwapChain(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, 0, levels, 3, D3D11_SDK_VERSION, &sd,
                                         &swapchain_, &device_, &level, &context_);
    if (FAILED(hr)) return "Direct3D 11 device: " + win32::error_code_text(static_cast<unsigned long>(hr));
    keep_windowed(hwnd);
    if (auto error = create_target()) return error;
    if (!ImGui_ImplDX11_Init(device_, context_)) return std::string("Direct3D 11: the ImGui backend could not start");
    // Set only after the backend's init succeeded, because the destructor takes it as leave to
    // call the matching shutdown.
    backend_ = true;
    return std::nullopt;
  }

  std::optional<std::string> upload_fonts() override {
    if (!ImGui_ImplDX11_CreateDeviceObjects())
      return std::string("Direct3D 11: shaders or font texture could not be created");
    return std::nullopt;
  }

  std::optional<std::string> reupload_fonts() override {
    // The backend's objects only (shaders, sampler, font texture); pictures stay.
    ImGui_ImplDX11_InvalidateDeviceObjects();
    return upload_fonts();
  }

  void new_frame() override { ImGui_ImplDX11_NewFrame(); }

  void resize(int width, int height) override {
    if (swapchain_ == nullptr) return;
    // ResizeBuffers fails while a view on the old back buffer is still held, so the target goes
    // first and is made again afterwards. A buffer count of 0 and DXGI_FORMAT_UNKNOWN keep the
    // count and format chosen in init().
    release(target_);
    swapchain_->ResizeBuffers(0, static_cast<UINT>(width), static_cast<UINT>(height), DXGI_FORMAT_UNKNOWN, 0);
    create_target();  // a failure shows as a missing target when drawing
  }

  std::optional<std::string> render(ImDrawData* data, const std::array<float, 4>& clear) override {
    if (target_ == nullptr) return std::string("Direct3D 11: no render target");
    // Bound anew each frame, since resize() may have replaced the view and the ImGui backend draws
    // into whatever target is bound.
    context_->OMSetRenderTargets(1, &target_, nullptr);
    context_->ClearRenderTargetView(target_, clear.data());
    ImGui_ImplDX11_RenderDrawData(data);
    // A sync interval of 1 waits for the vertical blank, so this call can block for up to about
    // one refresh.
    const HRESULT hr = swapchain_->Present(1, 0);
    // Only a lost device ends in an error; other results count as a presented frame. The text
    // carries the device's own reason, which says more than the code from Present.
    if (hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET)
      return "Direct3D 11 present: " + win32::error_code_text(static_cast<unsigned long>(device_->GetDeviceRemovedReason()));
    return std::nullopt;
  }

  ImTextureID create_texture(const Image& image) override {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = static_cast<UINT>(image.width);
    desc.Height = static_cast<UINT>(image.height);
    desc.MipLevels = 1;  // no mipmaps; the backend's sampler is linear and clamps
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    D3D11_SUBRESOURCE_DATA pixels{};
    pixels.pSysMem = image.rgba.data();
    // Bytes from one row to the next: four 8-bit channels per pixel with no padding, so an image
    // 200 pixels wide has a pitch of 800. image.rgba must hold height times that many bytes.
    pixels.SysMemPitch = desc.Width * 4;
    ID3D11Texture2D* texture = nullptr;
    if (FAILED(device_->CreateTexture2D(&desc, &pixels, &texture))) return nullptr;
    D3D11_SHADER_RESOURCE_VIEW_DESC view_desc{};
    view_desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    view_desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    view_desc.Texture2D.MipLevels = 1;
    ID3D11ShaderResourceView* view = nullptr;
    const HRESULT hr = device_->CreateShaderResourceView(texture, &view_desc, &view);
    texture->Release();  // the view keeps the texture alive
    if (FAILED(hr)) return nullptr;
    // The list owns the view's reference; the ImTextureID handed out is the same pointer without a
    // reference of its own. Views not destroyed by then are released in the destructor.
    textures_.push_back(view);
    return view;
  }

  // Direct3D keeps the texture alive for the commands already queued that use it.
  void destroy_texture(ImTextureID texture) override {
    // Looking the handle up first means a null, unknown or already destroyed one is ignored rather
    // than released.
    const auto it = std::find(textures_.begin(), textures_.end(), static_cast<ID3D11ShaderResourceView*>(texture));
    if (it == textures_.end()) return;
    (*it)->Release();
    textures_.erase(it);
  }

 private:
  // DXGI would switch the window to full screen on Alt+Enter; the launcher has one size.
  void keep_windowed(HWND hwnd) {
    IDXGIFactory* factory = nullptr;
    // The setting must be made on the factory that created the swapchain, and GetParent returns
    // that one. If it fails, init() carries on and Alt+Enter keeps its default effect.
    if (SUCCEEDED(swapchain_->GetParent(__uuidof(IDXGIFactory), reinterpret_cast<void**>(&factory)))) {
      factory->MakeWindowAssociation(hwnd, DXGI_MWA_NO_ALT_ENTER);
      factory->Release();
    }
  }

  // Used by init() and resize(). target_ must be null or released beforehand, as the new view
  // overwrites the pointer.
  std::optional<std::string> create_target() {
    ID3D11Texture2D* back_buffer = nullptr;
    HRESULT hr = swapchain_->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&back_buffer));
    if (SUCCEEDED(hr)) {
      hr = device_->CreateRenderTargetView(back_buffer, nullptr, &target_);
      // GetBuffer added a reference; the view holds its own, so this one goes whether or not the
      // view was made.
      back_buffer->Release();
    }
    if (FAILED(hr)) {
      target_ = nullptr;
      return "Direct3D 11 render target: " + win32::error_code_text(static_cast<unsigned long>(hr));
    }
    return std::nullopt;
  }

  ID3D11Device* device_ = nullptr;
  ID3D11DeviceContext* context_ = nullptr;
  IDXGISwapChain* swapchain_ = nullptr;
  ID3D11RenderTargetView* target_ = nullptr;
  bool backend_ = false;
  std::vector<ID3D11ShaderResourceView*> textures_;
};

}  // namespace

std::optional<std::string> run_d3d11_window(const WindowParams& params, const AppFactory& factory) {
  return win32::run_window("d3d11", std::make_unique<D3d11Renderer>(), params, factory);
}

}  // namespace kest::window
