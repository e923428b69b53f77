package demo

import scala.collection.mutable

case class Person(name: String, age: Int)

object Main {
  def groupByDecade(people: Seq[Person]): Map[Int, Seq[String]] =
    people.groupBy(_.age / 10 * 10).view.mapValues(_.map(_.name)).toMap

  def main(args: Array[String]): Unit = {
    val people = List(Person("Ann", 31), Person("Bob", 45), Person("Cid", 38))
    val seen = mutable.Set.empty[String]
    for (p <- people if p.age > 30) seen += p.name
    groupByDecade(people).foreach { case (decade, names) =>
      println(s"$decade: ${names.mkString(", ")}")
    }
    val total = people.map(_.age).foldLeft(0)(_ + _)
    println(total)
  }
}
