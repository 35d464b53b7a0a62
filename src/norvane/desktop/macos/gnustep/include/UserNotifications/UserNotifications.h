// GNUstep has no UserNotifications framework. For the compile-and-link check
// only, this declares the part that the AppKit adapter uses, with Apple's
// signatures; gnustep_compat.mm implements it as doing nothing.
#pragma once
#import <Foundation/Foundation.h>

// Each option is its own bit, so a combination such as Badge | Sound | Alert is 7.
typedef NSUInteger UNAuthorizationOptions;
enum {
  UNAuthorizationOptionBadge = (1 << 0),
  UNAuthorizationOptionSound = (1 << 1),
  UNAuthorizationOptionAlert = (1 << 2),
};

// Also single bits: List is 8 and Banner 16, and any combination is their bitwise OR.
typedef NSUInteger UNNotificationPresentationOptions;
enum {
  UNNotificationPresentationOptionBadge = (1 << 0),
  UNNotificationPresentationOptionSound = (1 << 1),
  UNNotificationPresentationOptionAlert = (1 << 2),
  UNNotificationPresentationOptionList = (1 << 3),
  UNNotificationPresentationOptionBanner = (1 << 4),
};

// Content and notification carry no members here because the adapter only passes them along.
@interface UNNotificationContent : NSObject
@end

@interface UNNotification : NSObject
@end

@interface UNMutableNotificationContent : UNNotificationContent
- (void)setTitle:(NSString*)title;
- (void)setSubtitle:(NSString*)subtitle;
- (void)setBody:(NSString*)body;
// Only the setters are declared; nothing here reads the content back.
@end

@interface UNNotificationTrigger : NSObject
@end

@interface UNNotificationRequest : NSObject
+ (instancetype)requestWithIdentifier:(NSString*)identifier
                              content:(UNNotificationContent*)content
                              trigger:(UNNotificationTrigger*)trigger;
// The trigger may be nil for an immediate delivery under Apple's signature, which this keeps.
@end

@class UNUserNotificationCenter;

// The one delegate method is optional, so a delegate that does not implement it still conforms.
@protocol UNUserNotificationCenterDelegate <NSObject>
@optional
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
       willPresentNotification:(UNNotification*)notification
         withCompletionHandler:(void (^)(UNNotificationPresentationOptions options))completionHandler;
@end

@interface UNUserNotificationCenter : NSObject
+ (UNUserNotificationCenter*)currentNotificationCenter;
- (void)setDelegate:(id<UNUserNotificationCenterDelegate>)delegate;
- (void)requestAuthorizationWithOptions:(UNAuthorizationOptions)options
                      completionHandler:(void (^)(BOOL granted, NSError* error))completionHandler;
- (void)addNotificationRequest:(UNNotificationRequest*)request
         withCompletionHandler:(void (^)(NSError* error))completionHandler;
// Both calls report their result only through the completion block.
@end
