// macOS status item: an NSStatusItem in the menu bar, driven by NSApplication
// on the main thread. Built with ARC (-fobjc-arc, src/desktop/CMakeLists.txt).
//
// No activation policy is set and no window is shown; whether a Dock icon
// appears is decided by how the program is packaged (LSUIElement).
#import <AppKit/AppKit.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "desktop/tray.hpp"

namespace {

flitz::desktop::tray::Hooks hooks;
NSStatusItem* statusItem = nil;
flitz::desktop::tray::ItemId nextId = 1;

NSString* toNSString(std::string_view text) {
  return [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
}

// Menu operations come from background threads; AppKit objects may only be
// touched on the main thread, and the caller waits until it is done.
void onMainThread(dispatch_block_t block) {
  if ([NSThread isMainThread]) {
    block();
  } else {
    dispatch_sync(dispatch_get_main_queue(), block);
  }
}

}  // namespace

@interface FlitzMenuTarget : NSObject
- (void)entryClicked:(NSMenuItem*)sender;
@end

@implementation FlitzMenuTarget
- (void)entryClicked:(NSMenuItem*)sender {
  if (hooks.clicked) hooks.clicked(static_cast<flitz::desktop::tray::ItemId>(sender.tag));
}
@end

@interface FlitzAppDelegate : NSObject <NSApplicationDelegate>
@end

@implementation FlitzAppDelegate
- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  statusItem = [[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength];
  NSMenu* menu = [[NSMenu alloc] init];
  menu.autoenablesItems = NO;
  statusItem.menu = menu;
  std::thread(hooks.ready).detach();
}

- (void)applicationWillTerminate:(NSNotification*)notification {
  hooks.terminating();
  std::exit(0);
}
@end

namespace {
// NSApplication and NSMenuItem hold their delegate and target weakly.
FlitzAppDelegate* appDelegate = nil;
FlitzMenuTarget* menuTarget = nil;
}  // namespace

namespace flitz::desktop::tray {

bool runLoop(Hooks h) {
  hooks = std::move(h);
  @autoreleasepool {
    NSApplication* app = [NSApplication sharedApplication];
    appDelegate = [[FlitzAppDelegate alloc] init];
    menuTarget = [[FlitzMenuTarget alloc] init];
    app.delegate = appDelegate;
    [app run];
  }
  // -run returns only after -stop:, which nothing here sends.
  hooks.terminating();
  std::exit(0);
}

void setTemplateIcon(std::span<const unsigned char> png) {
  NSData* data = [NSData dataWithBytes:png.data() length:png.size()];
  onMainThread(^{
    NSImage* image = [[NSImage alloc] initWithData:data];
    image.size = NSMakeSize(16, 16);  // points; the 22 px artwork is scaled
    image.template = YES;             // tinted for light and dark bars
    statusItem.button.image = image;
  });
}

void setTooltip(std::string_view text) {
  NSString* tip = toNSString(text);
  onMainThread(^{
    statusItem.button.toolTip = tip;
  });
}

ItemId addItem(std::string_view title, std::string_view tooltip) {
  NSString* label = toNSString(title);
  NSString* tip = toNSString(tooltip);
  __block ItemId id = 0;
  onMainThread(^{
    NSMenuItem* entry = [[NSMenuItem alloc] initWithTitle:label
                                                   action:@selector(entryClicked:)
                                            keyEquivalent:@""];
    entry.target = menuTarget;
    entry.toolTip = tip;
    entry.enabled = YES;
    entry.state = NSControlStateValueOff;
    id = nextId++;
    entry.tag = id;
    [statusItem.menu addItem:entry];
  });
  return id;
}

void addSeparator() {
  onMainThread(^{
    [statusItem.menu addItem:[NSMenuItem separatorItem]];
  });
}

void showProgress(std::string_view label, std::string_view title) {
  NSString* text = toNSString(label);
  NSString* tip = toNSString(title);
  onMainThread(^{
    // The picture stays; the text goes beside it while it is not empty.
    statusItem.button.title = text;
    statusItem.button.imagePosition = text.length == 0 ? NSImageOnly : NSImageLeft;
    statusItem.button.toolTip = tip;
  });
}

void copyToClipboard(std::string_view text) {
  NSString* copy = toNSString(text);
  onMainThread(^{
    NSPasteboard* board = [NSPasteboard generalPasteboard];
    [board clearContents];
    [board setString:copy forType:NSPasteboardTypeString];
  });
}

void every(std::chrono::milliseconds period, std::function<void()> tick) {
  auto shared = std::make_shared<std::function<void()>>(std::move(tick));
  const NSTimeInterval seconds = static_cast<double>(period.count()) / 1000.0;
  onMainThread(^{
    [NSTimer scheduledTimerWithTimeInterval:seconds
                                    repeats:YES
                                      block:^(NSTimer*) {
                                        (*shared)();
                                      }];
  });
}

void quit() {
  // -terminate: runs applicationWillTerminate:, which ends the process.
  onMainThread(^{
    [NSApp terminate:nil];
  });
  std::exit(0);  // not reached
}

}  // namespace flitz::desktop::tray
