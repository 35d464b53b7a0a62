// The stand-ins that let the AppKit adapter link against GNUstep for the
// compile-and-link check; they do nothing and are never part of an Apple build.
#import "gnustep_compat.h"
#import <UserNotifications/UserNotifications.h>

@implementation NSApplication (NorvaneGNUstepCompat)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy {
  (void)activationPolicy;
  return YES;
}
@end

@implementation NSStatusItem (NorvaneGNUstepCompat)
- (NSStatusBarButton*)button {
  return nil;
}
@end

@implementation NSAlert (NorvaneGNUstepCompat)
- (void)setAccessoryView:(NSView*)view {
  (void)view;
}
@end

@implementation NSTextField (NorvaneGNUstepCompat)
- (void)setPlaceholderString:(NSString*)placeholder {
  (void)placeholder;
}
- (void)setUsesSingleLineMode:(BOOL)flag {
  [[self cell] setUsesSingleLineMode:flag];
}
@end

@implementation UNNotificationContent
@end

@implementation UNMutableNotificationContent
- (void)setTitle:(NSString*)title {
  (void)title;
}
- (void)setSubtitle:(NSString*)subtitle {
  (void)subtitle;
}
- (void)setBody:(NSString*)body {
  (void)body;
}
@end

@implementation UNNotificationTrigger
@end

@implementation UNNotification
@end

@implementation UNNotificationRequest
+ (instancetype)requestWithIdentifier:(NSString*)identifier
                              content:(UNNotificationContent*)content
                              trigger:(UNNotificationTrigger*)trigger {
  (void)identifier;
  (void)content;
  (void)trigger;
  return [[[self alloc] init] autorelease];
}
@end

@implementation UNUserNotificationCenter
+ (UNUserNotificationCenter*)currentNotificationCenter {
  return nil;
}
- (void)setDelegate:(id<UNUserNotificationCenterDelegate>)delegate {
  (void)delegate;
}
- (void)requestAuthorizationWithOptions:(UNAuthorizationOptions)options
                      completionHandler:(void (^)(BOOL granted, NSError* error))completionHandler {
  (void)options;
  (void)completionHandler;
}
- (void)addNotificationRequest:(UNNotificationRequest*)request
         withCompletionHandler:(void (^)(NSError* error))completionHandler {
  (void)request;
  (void)completionHandler;
}
@end
