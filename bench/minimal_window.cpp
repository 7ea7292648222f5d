// The start-up peer: a borderless window of the launcher's size, centred, that
// fills itself with one brush per paint. It marks the end of its first paint
// exactly as the launcher's test-hooks build does (VDL_FIRST_PAINT_MARK).
#include <windows.h>

#include <cstdio>

namespace {

void firstPaintMark() {
    static bool marked = false;
    if (marked) return;
    marked = true;
    wchar_t file[1024];
    DWORD n = GetEnvironmentVariableW(L"VDL_FIRST_PAINT_MARK", file, 1024);
    if (n == 0 || n >= 1024) return;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    char text[32];
    int len = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(now.QuadPart));
    HANDLE h = CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(h, text, DWORD(len), &written, nullptr);
    CloseHandle(h);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            HBRUSH b = CreateSolidBrush(RGB(7, 10, 8));
            RECT r{0, 0, 1152, 768};
            FillRect(dc, &r, b);
            DeleteObject(b);
            EndPaint(hwnd, &ps);
            firstPaintMark();
            return 0;
        }
        case WM_DESTROY: PostQuitMessage(0); return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = L"VdlBenchMinimalWindow";
    if (!RegisterClassExW(&wc)) return 0;
    int x = (GetSystemMetrics(SM_CXSCREEN) - 1152) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - 768) / 2;
    HWND hwnd = CreateWindowExW(WS_EX_APPWINDOW, wc.lpszClassName, L"Minimal window", WS_POPUP | WS_MINIMIZEBOX,
                                x < 0 ? 0 : x, y < 0 ? 0 : y, 1152, 768, nullptr, nullptr, instance, nullptr);
    if (!hwnd) return 0;
    ShowWindow(hwnd, SW_SHOW);
    UpdateWindow(hwnd);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
