# Summarise a CSV of measurements
args <- commandArgs(trailingOnly = TRUE)
data <- read.csv(args[1], stringsAsFactors = FALSE)

summarise <- function(df, column) {
  values <- df[[column]]
  list(
    mean = mean(values, na.rm = TRUE),
    sd = sd(values, na.rm = TRUE),
    n = sum(!is.na(values))
  )
}

result <- lapply(names(data)[sapply(data, is.numeric)], function(col) {
  s <- summarise(data, col)
  data.frame(column = col, mean = s$mean, sd = s$sd, n = s$n)
})
print(do.call(rbind, result))

library(ggplot2)
p <- ggplot(data, aes(x = time, y = value)) + geom_line()
ggsave("plot.png", p)
