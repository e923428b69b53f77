/*
 * Declares a counter whose count callers can read but not set.
 */
#import <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

@interface Counter : NSObject

@property(nonatomic, readonly) NSInteger count;

- (instancetype)initWithStart:(NSInteger)start;
- (void)increment;

@end

NS_ASSUME_NONNULL_END
