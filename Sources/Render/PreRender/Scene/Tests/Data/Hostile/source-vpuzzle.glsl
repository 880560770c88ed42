#define X 1
  #  define QUALITY 2
#define QUALITY(x) x
#
# define
