// The Windows calls of the camera module: DirectShow's device list and the
// camera consent in the registry. Compiled on Windows only.
#include "camera/platform.h"

#include <windows.h>
// dshow.h needs windows.h first.
#include <dshow.h>

#include <cstring>

namespace tarn {

namespace {

// Releases a COM interface when it goes out of scope.
template <class T>
class ComRef {
public:
    ComRef() = default;
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef() {
        if (ptr_) ptr_->Release();
    }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    T** put() { return &ptr_; }
    void** put_void() { return reinterpret_cast<void**>(&ptr_); }

private:
    T* ptr_ = nullptr;
};

std::string utf8(const wchar_t* text) {
    const int length = static_cast<int>(wcslen(text));
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
    return out;
}

std::string friendly_name(IMoniker* moniker) {
    ComRef<IPropertyBag> bag;
    if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void()))) return {};
    VARIANT value;
    VariantInit(&value);
    std::string name;
    if (SUCCEEDED(bag->Read(L"FriendlyName", &value, nullptr)) && value.vt == VT_BSTR && value.bstrVal) {
        name = utf8(value.bstrVal);
    }
    VariantClear(&value);
    return name;
}

}  // namespace

std::vector<std::string> directshow_video_devices() {
    // Discovery runs on a worker thread of its own; an apartment that is
    // already set up (RPC_E_CHANGED_MODE) serves as well.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::vector<std::string> names;
    {
        ComRef<ICreateDevEnum> devices;
        ComRef<IEnumMoniker> monikers;
        // S_FALSE means the category is empty.
        if (SUCCEEDED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                       devices.put_void())) &&
            devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.put(), 0) == S_OK) {
            for (;;) {
                ComRef<IMoniker> moniker;
                if (monikers->Next(1, moniker.put(), nullptr) != S_OK) break;
                // An unnamed device keeps its place: the capture indices count it.
                names.push_back(friendly_name(moniker.operator->()));
            }
        }
    }
    if (SUCCEEDED(init)) CoUninitialize();
    return names;
}

std::optional<std::string> windows_camera_consent() {
    HKEY key;
    const char* path = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\webcam";
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    char value[64];
    DWORD size = sizeof(value);
    DWORD type = 0;
    const LONG status = RegQueryValueExA(key, "Value", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    return std::string(value, strnlen(value, size));
}

}  // namespace tarn
