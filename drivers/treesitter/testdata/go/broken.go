package main

import "fmt"

func main() {
	values := []int{1, 2, 3
	total := 0
	for _, v := range values {
		total += v
	}
	fmt.Println(total
}
