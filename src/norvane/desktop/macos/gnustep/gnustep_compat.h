// Included first into every file of the AppKit adapter when it is compiled
// against GNUstep for the compile-and-link check, never in a build for Apple
// platforms. It maps the current AppKit names that GNUstep lacks to GNUstep's
// older names, and declares what GNUstep's AppKit does not have at all.
#pragma once
#import <AppKit/AppKit.h>

#define NSEventModifierFlagCommand NSCommandKeyMask
#define NSEventModifierFlagShift NSShiftKeyMask
#define NSBezelStyleRounded NSRoundedBezelStyle

// Methods of current AppKit that GNUstep's classes lack.
@interface NSApplication (NorvaneGNUstepCompat)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
@end

@interface NSStatusItem (NorvaneGNUstepCompat)
- (NSStatusBarButton*)button;
@end

@interface NSAlert (NorvaneGNUstepCompat)
- (void)setAccessoryView:(NSView*)view;
@end

@interface NSTextField (NorvaneGNUstepCompat)
- (void)setPlaceholderString:(NSString*)placeholder;
- (void)setUsesSingleLineMode:(BOOL)flag;
@end
