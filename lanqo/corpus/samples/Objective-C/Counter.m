#import "Counter.h"

@interface Counter ()
@property (nonatomic, assign) NSInteger count;
@end

@implementation Counter

- (instancetype)initWithStart:(NSInteger)start {
  self = [super init];
  if (self) {
    _count = start;
  }
  return self;
}

- (void)increment {
  self.count += 1;
  NSLog(@"count is now %ld", (long)self.count);
}

- (NSString *)description {
  return [NSString stringWithFormat:@"<Counter: %ld>", (long)self.count];
}

@end
