#import <Foundation/Foundation.h>
#include <string>
#include <vector>

@interface Bridge : NSObject
- (NSArray<NSString *> *)names;
@end

@implementation Bridge {
  std::vector<std::string> _names;
}

- (instancetype)init {
  if ((self = [super init])) {
    _names.push_back("alpha");
    _names.push_back("beta");
  }
  return self;
}

- (NSArray<NSString *> *)names {
  NSMutableArray *out = [NSMutableArray array];
  for (const auto &n : _names) {
    [out addObject:[NSString stringWithUTF8String:n.c_str()]];
  }
  return out;
}

@end
